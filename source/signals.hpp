// Signal handling: the SIGALRM handler of the forced exit and the start-up watchdog, the termination signals and SIGHUP's start-up deferral.
#pragma once

#include <csignal>

// The SIGALRM handler. Only the forced exit's own timer (alarm, setitimer:
// the kernel's SIGALRM, once the exit was armed) ends the process with
// status 0, and the start-up watchdog's timer (startup_watch.hpp) with its
// line; a SIGALRM that another process or thread sent, or one before any
// exit was armed, is ignored and named once on the main loop
// (attach_stray_alarm_report).
void cb_sigalarm(int signum, siginfo_t *info, void *context);

// Installs cb_sigalarm, so that a stray SIGALRM never has its default
// effect (the process killed without a line).
void install_alarm_handler();

// First thing in main: SIGHUP deferred (defer_sighup), SIGPIPE and SIGXFSZ
// ignored, cb_sigalarm installed.
void take_signals_at_start();

// From now on the main loop names the first stray SIGALRM, once, within
// kStrayAlarmReportMs of its coming. Main thread, the main loop created.
constexpr unsigned kStrayAlarmReportMs = 2000;
void attach_stray_alarm_report();

// SIGTERM and SIGINT from now on: their handler arms the forced exit at
// once, so that a main loop blocked in a write to a standard error that
// nobody reads still ends in its bound, and wakes the main loop, which
// calls stop(). Only the first such signal arms it, and the shutdown that
// the main loop starts for it, however late, counts its forced exit and its
// teardown wait from the signal. Main thread, the main loop created.
void attach_termination_signals();

// SIGHUP kept pending (how SIG_BLOCK) from the first line of main until its
// reload is attached (SIG_UNBLOCK): a "systemctl reload" during GStreamer's
// initialisation or the pipeline's build would otherwise end the process by
// the default action. Threads started meanwhile keep it blocked; the main
// thread takes it.
void defer_sighup(int how);
