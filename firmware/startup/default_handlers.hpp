// Handlers of the exceptions and interrupts the instrument does not use: each spins for ever,
// so a fault or a stray interrupt freezes the instrument where it happened.
#pragma once

extern "C" {
void NMI_Handler();
void HardFault_Handler();
void MemManage_Handler();
void BusFault_Handler();
void UsageFault_Handler();
void SVC_Handler();
void DebugMon_Handler();
void PendSV_Handler();
void Default_Handler();
}
