// Job outcomes in Python: the exception classes `quillrace.grbl.JobFailed` and
// `quillrace.grbl.JobCancelled` (RuntimeError subclasses carrying `reason`, `line_number`,
// `line`, `error` and `acknowledged`), and the conversion of an engine outcome into one of them.
// The conversion of one outcome always gives the same object, so the future of `run` and the
// `job_ended` event hand the caller the very same exception.
#pragma once

#include "grbl/session/outcome.hpp"
#include "python/bind.hpp"
#include "python/pyfuture.hpp"

namespace quillrace::python {

// The classes, created once per process (borrowed; nullptr with an error set on failure).
PyObject* job_failed_type();
PyObject* job_cancelled_type();

// Interpreter lock held. None for a finished job, else the exception instance (the same object
// for the same outcome as long as anyone holds the outcome). Null with an error set on failure.
Ref job_outcome_object(const grbl::JobOutcomePtr& outcome);

// Interpreter lock held: what the future of `run` settles to: () for a finished job, else the
// exception.
Settled job_result(const grbl::JobOutcomePtr& outcome);

}  // namespace quillrace::python
