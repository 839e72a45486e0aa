/*
 * Every handler here enters one shared endless loop, so the interrupted code never resumes.
 */
#include "default_handlers.hpp"

#include "chip/mmio.hpp"

namespace {
[[noreturn]] void freeze() {
  // On the host, relax() keeps the virtual board's time moving.
  for (;;) chip::relax();
}
}  // namespace

extern "C" {
void NMI_Handler() {
  freeze();
}
void HardFault_Handler() {
  freeze();
}
void MemManage_Handler() {
  freeze();
}
void BusFault_Handler() {
  freeze();
}
void UsageFault_Handler() {
  freeze();
}
void SVC_Handler() {
  freeze();
}
void DebugMon_Handler() {
  freeze();
}
void PendSV_Handler() {
  freeze();
}
void Default_Handler() {
  freeze();
}
}
