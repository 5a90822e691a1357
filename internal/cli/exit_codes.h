// The exit codes of the command line, by what they mean. Scripts and CI jobs
// branch on these numbers: they never change.
#pragma once

#include <string>

namespace ferrovane::cli {

inline constexpr int exitOK = 0;
inline constexpr int exitFailure = 1;        // anything not named below
inline constexpr int exitUsage = 2;          // a wrong command line
inline constexpr int exitNotLoggedIn = 3;    // no token, or the server refused it (401)
inline constexpr int exitForbidden = 4;      // 403
inline constexpr int exitNotFound = 5;       // 404
inline constexpr int exitConflict = 6;       // 409
inline constexpr int exitInvalid = 7;        // 400, 413, 422
inline constexpr int exitRateLimited = 8;    // 429
inline constexpr int exitServerError = 9;    // 5xx
inline constexpr int exitNotConfirmed = 10;  // a destructive or costly operation without --yes
inline constexpr int exitUnreachable = 11;   // no answer, a refused redirect, a broken answer

// Following a run to its end.
inline constexpr int exitVerdictFail = 20;
inline constexpr int exitInconclusive = 21;
inline constexpr int exitNoVerdict = 22;  // finished without thresholds
inline constexpr int exitStopped = 23;
inline constexpr int exitTechnicalFailure = 24;
inline constexpr int exitTimeout = 25;
inline constexpr int exitPreflightNotPassed = 26;
inline constexpr int exitInterrupted = 130;

// The exits of following a run, for help texts: "0 pass, 20 fail, ...".
// `brief` gives the short words of a flag's usage, which also name 26.
std::string followExits(bool brief);

}  // namespace ferrovane::cli
