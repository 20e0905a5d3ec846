# Flags of the driver: freestanding, no exceptions or RTTI, warnings are errors. The same
# flags are used by the host library and the EFI image so host-only constructs cannot slip in.
set(PLATINIT_FREESTANDING_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-builtin
  -Wall -Wextra -Werror -Wshadow -Wundef -Wnon-virtual-dtor -Wglobal-constructors
  -Wexit-time-destructors)
# Host builds keep unwind tables so the simulator can end a boot (ResetSystem) from inside
# driver code, and frame pointers so it can tell which routine called the pool routines.
set(PLATINIT_HOST_DRIVER_FLAGS -funwind-tables -fno-omit-frame-pointer)

function(platinit_freestanding target)
  target_compile_options(${target} PRIVATE ${PLATINIT_FREESTANDING_FLAGS})
endfunction()

function(platinit_host_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()
