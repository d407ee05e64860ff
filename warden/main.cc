// policy-warden: the operator that keeps OPA Gatekeeper installed, tuned and
// enabled while the platform's OpaPolicy objects exist. Reads the command
// line and runs until SIGINT or SIGTERM (warden/startup.h).
#include "kube/flags/flags.h"
#include "warden/startup.h"

int main(int argc, char** argv) {
  warden::Options options;
  warden::DefineFlags(kube::flags::CommandLine(), &options);
  // Help ends the process with 0, a malformed command line with 2.
  kube::flags::ParseCommandLine(argc, argv);
  return warden::Run(options);
}
