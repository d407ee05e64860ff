module policy-warden/testcluster/launcher

go 1.26.0
