// What the other routines need of an archive session (session.cpp):
// writing frames that lie in the core's memory rather than R's.
#pragma once

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstdint>

#include "archive/samples.h"

// Writes `count` frames of `frames` into the session behind `session`, as
// R_kest_archive_write does (every sample checked before the first frame is
// written), and returns the session's frame count. Raises the R error of a
// closed session or of the write; the caller holds no C++ object that owns
// anything when it calls.
SEXP write_session_frames(SEXP session, const kest::archive::ArrayFrames& frames, int64_t count);
