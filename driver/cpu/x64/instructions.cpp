// The image's instruction layer: each operation of driver/cpu/cpu.h as the one x86-64
// instruction (or fixed short sequence) it stands for. The "memory" clobbers keep the
// compiler from moving ordinary loads and stores across port I/O, MSR, control-register
// and cache operations, whose order relative to memory matters.
#include "driver/cpu/cpu.h"

namespace cpu {

uint8_t In8(uint16_t port) {
  uint8_t value;
  asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}

uint16_t In16(uint16_t port) {
  uint16_t value;
  asm volatile("inw %w1, %w0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}

uint32_t In32(uint16_t port) {
  uint32_t value;
  asm volatile("inl %w1, %k0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}

void Out8(uint16_t port, uint8_t value) {
  asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

void Out16(uint16_t port, uint16_t value) {
  asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

void Out32(uint16_t port, uint32_t value) {
  asm volatile("outl %k0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

// Device registers: a volatile access of a naturally aligned scalar is one load or store of
// exactly that width.
uint8_t Load8(uint64_t address) {
  return *reinterpret_cast<const volatile uint8_t *>(address);
}
uint16_t Load16(uint64_t address) {
  return *reinterpret_cast<const volatile uint16_t *>(address);
}
uint32_t Load32(uint64_t address) {
  return *reinterpret_cast<const volatile uint32_t *>(address);
}
uint64_t Load64(uint64_t address) {
  return *reinterpret_cast<const volatile uint64_t *>(address);
}

void Store8(uint64_t address, uint8_t value) {
  *reinterpret_cast<volatile uint8_t *>(address) = value;
}
void Store16(uint64_t address, uint16_t value) {
  *reinterpret_cast<volatile uint16_t *>(address) = value;
}
void Store32(uint64_t address, uint32_t value) {
  *reinterpret_cast<volatile uint32_t *>(address) = value;
}
void Store64(uint64_t address, uint64_t value) {
  *reinterpret_cast<volatile uint64_t *>(address) = value;
}

uint64_t ReadMsr(uint32_t index) {
  uint32_t low, high;
  asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(index) : "memory");
  return (uint64_t(high) << 32) | low;
}

void WriteMsr(uint32_t index, uint64_t value) {
  asm volatile("wrmsr" : : "c"(index), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)) : "memory");
}

CpuidResult Cpuid(uint32_t leaf) {
  CpuidResult r;
  asm volatile("cpuid" : "=a"(r.Eax), "=b"(r.Ebx), "=c"(r.Ecx), "=d"(r.Edx) : "a"(leaf), "c"(0u));
  return r;
}

uint64_t ReadCr0() {
  uint64_t value;
  asm volatile("mov %%cr0, %0" : "=r"(value) : : "memory");
  return value;
}
void WriteCr0(uint64_t value) {
  asm volatile("mov %0, %%cr0" : : "r"(value) : "memory");
}

uint64_t ReadCr3() {
  uint64_t value;
  asm volatile("mov %%cr3, %0" : "=r"(value) : : "memory");
  return value;
}
void WriteCr3(uint64_t value) {
  asm volatile("mov %0, %%cr3" : : "r"(value) : "memory");
}

uint64_t ReadCr4() {
  uint64_t value;
  asm volatile("mov %%cr4, %0" : "=r"(value) : : "memory");
  return value;
}
void WriteCr4(uint64_t value) {
  asm volatile("mov %0, %%cr4" : : "r"(value) : "memory");
}

void Wbinvd() {
  asm volatile("wbinvd" : : : "memory");
}
void Cli() {
  asm volatile("cli" : : : "memory");
}
void Sti() {
  asm volatile("sti" : : : "memory");
}
void Pause() {
  asm volatile("pause" : : : "memory");
}

uint64_t ReadFlags() {
  uint64_t flags;
  asm volatile("pushfq\n\tpopq %0" : "=r"(flags) : : "memory");
  return flags;
}

}  // namespace cpu
