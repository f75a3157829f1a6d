# The fuzz targets (fuzz/fuzz_NAME.cpp) and the module library each one exercises. Read by
# the libFuzzer build (fuzz/) and by the corpus tests of the normal suite.
set(UPD_FUZZ_TARGETS package waveform mbr console signature)
set(UPD_FUZZ_LIBRARY_package upd_package)
set(UPD_FUZZ_LIBRARY_waveform upd_plan)
set(UPD_FUZZ_LIBRARY_mbr upd_partition)
set(UPD_FUZZ_LIBRARY_console upd_display)
set(UPD_FUZZ_LIBRARY_signature upd_package_signature)
