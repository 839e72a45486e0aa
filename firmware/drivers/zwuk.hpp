// The buzzer on P0.26 (1 = on), switched by the tick.
#pragma once

// Powers GPIO and makes P0.26 an output, left at 0. Before the tick starts.
void ZWUKOUT_Init();
// Pin to 1 / 0 by a read-modify-write of port 0's FIOPIN; from the tick only.
void ZWUKOUT_On();
void ZWUKOUT_Off();
