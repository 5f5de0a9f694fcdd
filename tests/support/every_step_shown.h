#pragma once

#include "rescue_session.h"

class TForm1;

// A step hook for TForm1::setStepHook that holds the window's copy after every step until the
// window has shown that step (TForm1::showStep) and handled the events that came before it: for
// tests that follow a copy block by block. A stop (Stop, a close, the window's end) lets the
// copy go on at once.
RescueSession::StepHook everyStepShown(TForm1& form);
