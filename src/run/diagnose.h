#pragma once

#include "run/settings.h"
#include "run/switches.h"

namespace brivel {

// A look at a setup instead of a fetch: --pretend, --serverinfo or --status, for every job of the
// command line or command file, with each job's settings read as a fetch reads them.
//
// What each prints on stdout:
// - --pretend: the ini file, the command file, and for each job its effective settings and where
//   each came from (PretendJob). Nothing is connected.
// - --serverinfo: connects as the job would (TLS and STLS included) without signing in, and
//   prints the greeting, the TLS protocol and cipher, the server's certificate (subject, issuer,
//   validity, SHA-256 fingerprint; also when it is not trusted, which ends the job's look), the
//   CAPA lines, the SASL mechanisms and whether STLS is offered; then QUIT.
// - --status: signs in as the job would (password command included), and prints the number of
//   messages and octets and how many of them the storage folder holds, by unique id and, for
//   the others, by the Message-ID of their header ("top N 0": the text is not seen, so one that
//   differs from the text stored under its Message-ID counts as held); then QUIT, also after a
//   refused sign-in. A connection lost after the sign-in and a QUIT not confirmed are told as a
//   fetch tells them (log lines 15 and 17).
//
// None writes a file: the storage folder and its lock, registers and index, the result file and
// the log are left as they are (everything is read through a ReadOnlyFileSystem, and no log entry
// is written), no follow-up program starts and nothing is dialled. Failures go to stderr as a
// run's do (unless --quiet), and a job's failure ends that job's look, not the others'. Each job
// has its time limit t for a silent server. With --debug the dialogue goes to stderr too.
//
// Answers the exit status: 0, or the kind of the first failure (as --exit-status gives it).
int RunDiagnosis(const Switches& switches, SettingsFiles files);

}  // namespace brivel
