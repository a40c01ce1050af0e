#pragma once

#include "common/error.h"

namespace au::delta {

// Why a patch could not be applied. Every one of them sends the client back to the full file.
enum class PatchProblem {
    WrongBase,  // the installed file is not the one the patch was made from
    Truncated,  // the patch ends before its last block
    Corrupt,    // the patch is not a patch, or its blocks do not decode
    TooLong,    // the result would be longer than the file it is meant to make
    Unreadable, // the base, the patch or the result could not be read or written
};

class PatchFailure : public Failure {
public:
    PatchFailure(PatchProblem problem, const QString& text)
        : Failure(text)
        , m_problem(problem)
    {
    }
    [[nodiscard]] PatchProblem problem() const { return m_problem; }

private:
    PatchProblem m_problem;
};

} // namespace au::delta
