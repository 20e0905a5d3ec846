# PlatInitDxe.efi: the driver sources plus the x64 instruction layer, compiled by clang for the
# Microsoft x64 target (PE/COFF objects, the UEFI calling convention as the native one) and
# linked by lld-link as an EFI boot-service driver. Nothing of the host tool chain's C or C++
# library takes part: no system headers (-nostdlibinc keeps only the compiler's own
# stdint.h/stddef.h/stdarg.h), no default libraries, no start-up files.
#
# Also run as a script after the link, to print the image size and fail the build when the
# image is larger than its budget (PLATINIT_IMAGE_LIMIT bytes, when given):
#   cmake -DPLATINIT_IMAGE=<file> [-DPLATINIT_IMAGE_LIMIT=<bytes>] -P efi_image.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  file(SIZE "${PLATINIT_IMAGE}" size)
  math(EXPR kib "(${size} + 1023) / 1024")
  get_filename_component(name "${PLATINIT_IMAGE}" NAME)
  if(PLATINIT_IMAGE_LIMIT AND size GREATER PLATINIT_IMAGE_LIMIT)
    message(FATAL_ERROR "${name}: ${size} bytes (${kib} KiB), above its budget of "
                        "${PLATINIT_IMAGE_LIMIT} bytes")
  endif()
  message("${name}: ${size} bytes (${kib} KiB)")
  return()
endif()

# The driver's budget of flash space: 64 KiB with every subsystem in.
set(PLATINIT_IMAGE_BUDGET 65536)

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "The EFI image needs clang (it cross-compiles with "
                      "--target=x86_64-unknown-windows); configure with a clang preset "
                      "(cmake --preset efi), not ${CMAKE_CXX_COMPILER_ID}")
endif()
string(REGEX MATCH "^[0-9]+" _platinit_clang_major "${CMAKE_CXX_COMPILER_VERSION}")
find_program(PLATINIT_LLD_LINK NAMES lld-link lld-link-${_platinit_clang_major} REQUIRED)
find_program(PLATINIT_LLVM_READOBJ NAMES llvm-readobj llvm-readobj-${_platinit_clang_major}
             REQUIRED)
find_program(PLATINIT_LLVM_OBJDUMP NAMES llvm-objdump llvm-objdump-${_platinit_clang_major}
             REQUIRED)

# Built for size: flash space in a firmware volume is what is scarce, while the driver's
# whole work in a boot takes microseconds. -Oz comes after the build type's -O3 and wins.
set(PLATINIT_EFI_COMPILE_FLAGS
  --target=x86_64-unknown-windows
  -nostdlibinc
  -Oz
  ${PLATINIT_FREESTANDING_FLAGS}
  -mno-stack-arg-probe  # no __chkstk: nothing to provide it
  -mno-red-zone
  -fno-stack-protector
  -fno-pic)

# The objects, COFF for x86-64: the instruction layer (shared with the test loader) and the
# driver.
function(platinit_efi_objects name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE ${PLATINIT_BOARD_DEFINE})
  target_compile_options(${name} PRIVATE ${PLATINIT_EFI_COMPILE_FLAGS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endfunction()
platinit_efi_objects(platinit_efi_x64 ${PLATINIT_X64_SOURCES})
platinit_efi_objects(platinit_efi_driver ${PLATINIT_DRIVER_SOURCES})

# CMake's own link rule for this toolchain would call the compiler driver with host link
# flags, so the rule is replaced by a direct lld-link call for this build (which contains
# nothing else).
set(CMAKE_CXX_LINK_EXECUTABLE
    "\"${PLATINIT_LLD_LINK}\" <LINK_FLAGS> <OBJECTS> /out:<TARGET>")
set(CMAKE_EXE_LINKER_FLAGS "")
foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
  set(CMAKE_EXE_LINKER_FLAGS_${config} "")
endforeach()

# An EFI image from object libraries: `subsystem` is efi_boot_service_driver or
# efi_application. The link map beside it names every symbol's address (the image itself
# carries no symbols); the size is printed after each link, and the link fails when it is
# above `limit` bytes (0: no limit).
function(platinit_efi_image name subsystem entry limit)
  set(objects)
  foreach(library ${ARGN})
    list(APPEND objects $<TARGET_OBJECTS:${library}>)
  endforeach()
  add_executable(${name} ${objects})
  set_target_properties(${name} PROPERTIES SUFFIX ".efi" LINKER_LANGUAGE CXX)
  target_link_options(${name} PRIVATE
    /nologo
    /machine:x64
    /subsystem:${subsystem}
    /entry:${entry}
    /nodefaultlib
    /dynamicbase     # keep the base-relocation table: firmware loads the image anywhere
    /fixed:no
    /opt:ref
    /debug:none
    /Brepro          # reproducible: no time stamp in the headers
    /map:${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPLATINIT_IMAGE=$<TARGET_FILE:${name}>
            -DPLATINIT_IMAGE_LIMIT=${limit} -P ${PLATINIT_EFI_IMAGE_SCRIPT}
    VERBATIM)
endfunction()
set(PLATINIT_EFI_IMAGE_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

platinit_efi_image(PlatInitDxe efi_boot_service_driver PlatformDriverEntry
                   ${PLATINIT_IMAGE_BUDGET} platinit_efi_driver platinit_efi_x64)
set(PLATINIT_EFI_MAP ${CMAKE_CURRENT_BINARY_DIR}/PlatInitDxe.map)

# The test loader that boots PlatInitDxe.efi and Linux in QEMU/OVMF (tests/firmware/run-qemu).
file(GLOB PLATINIT_LOADER_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/tests/firmware/loader/*.cpp)
platinit_efi_objects(platinit_efi_loader ${PLATINIT_LOADER_SOURCES})
platinit_efi_image(PlatInitTestLoader efi_application LoaderEntry 0
                   platinit_efi_loader platinit_efi_x64)

# The image's headers: what a firmware loader looks at before it runs a byte of it.
enable_testing()
add_test(NAME efi_image_headers
  COMMAND ${CMAKE_SOURCE_DIR}/tests/image/check_image.sh
          $<TARGET_FILE:PlatInitDxe> ${PLATINIT_EFI_MAP}
          ${PLATINIT_LLVM_READOBJ} ${PLATINIT_LLVM_OBJDUMP})
# Its size against the budget, with the sections and the largest functions.
add_test(NAME efi_image_size
  COMMAND ${CMAKE_SOURCE_DIR}/tests/image/image_size.sh
          $<TARGET_FILE:PlatInitDxe> ${PLATINIT_EFI_MAP} ${PLATINIT_LLVM_READOBJ}
          ${PLATINIT_IMAGE_BUDGET})
