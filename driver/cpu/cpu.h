// The instruction layer: the few operations that are single processor instructions.
// driver/cpu/x64/ implements them with inline assembly for the EFI image; sim/machine/
// implements the same declarations for host builds on the simulated processor of the
// calling thread. Everything above this layer is shared by both builds.
#pragma once

#include <stdint.h>

namespace cpu {

uint8_t In8(uint16_t port);
uint16_t In16(uint16_t port);
uint32_t In32(uint16_t port);
void Out8(uint16_t port, uint8_t value);
void Out16(uint16_t port, uint16_t value);
void Out32(uint16_t port, uint32_t value);

// Memory-mapped device registers: one load or store of the stated width, never merged.
uint8_t Load8(uint64_t address);
uint16_t Load16(uint64_t address);
uint32_t Load32(uint64_t address);
uint64_t Load64(uint64_t address);
void Store8(uint64_t address, uint8_t value);
void Store16(uint64_t address, uint16_t value);
void Store32(uint64_t address, uint32_t value);
void Store64(uint64_t address, uint64_t value);

uint64_t ReadMsr(uint32_t index);
void WriteMsr(uint32_t index, uint64_t value);

struct CpuidResult {
  uint32_t Eax, Ebx, Ecx, Edx;
};
CpuidResult Cpuid(uint32_t leaf);

uint64_t ReadCr0();
void WriteCr0(uint64_t value);
uint64_t ReadCr3();
void WriteCr3(uint64_t value);
uint64_t ReadCr4();
void WriteCr4(uint64_t value);

void Wbinvd();
void Cli();
void Sti();
void Pause();
uint64_t ReadFlags();

}  // namespace cpu
