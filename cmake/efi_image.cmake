# PlatInitDxe.efi: the driver sources plus the x64 instruction layer, compiled for the
# Microsoft x64 target and linked by lld-link as an EFI boot-service driver.
# (Filled in by the image build; see driver/cpu/x64.)
message(FATAL_ERROR "EFI image build not written yet")
