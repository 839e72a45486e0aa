// The six push buttons, scanned every 2.1 ms by the tick. A button whose pin reads 0 (pressed)
// on threshold + 2 consecutive scans raises its event flag once for that press.
//   button  0      1      2      3      4      5
//   pin     P1.20  P1.23  P1.24  P1.26  P1.25  P2.10
//   scans   52     52     52     52     1002   52
#pragma once

#include <cstdint>

// Consecutive pressed scans, 0 .. threshold + 1 (scan only).
extern std::int32_t dreb_kn0, dreb_kn1, dreb_kn2, dreb_kn3, dreb_kn4, dreb_kn5;
// 1 while the current press has raised its event (scan only).
extern volatile std::int32_t flagu_kn0, flagu_kn1, flagu_kn2, flagu_kn3, flagu_kn4, flagu_kn5;
// Event flags: set to 1 by the scan, cleared to 0 by the main loop when it serves the event.
extern volatile std::int32_t flagn_kn0, flagn_kn1, flagn_kn2, flagn_kn3, flagn_kn4, flagn_kn5;

// Makes the six pins inputs (their reset pull-ups stay on). Before the tick starts.
void KNOP_Init();

// One scan of one button; from the tick only.
void OPR_kn0();
void OPR_kn1();
void OPR_kn2();
void OPR_kn3();
void OPR_kn4();
void OPR_kn5();
