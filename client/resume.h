// Resuming sessions: what a caller sees of a session that gives itself back
// to the next server when the one it was logged in to goes away. Asked for at
// login (LoginOptions::resume); the books and the thread that does it are in
// client/resume_books.cc and client/resumer.cc (docs/channel.md, "Resuming
// sessions").
#pragma once

#include <cstdint>

namespace qiv::client {

// Where a session stands. A session logged in without resume is Off for
// its whole life; a resuming one goes Serving -> Lost -> Restoring ->
// Serving for each server it outlives, and ends GaveUp when no server came
// back within its time limit.
enum class ResumeState {
  Off = 0,        // the session does not resume
  Serving = 1,    // logged in, the server serves
  Lost = 2,       // the server went away: waiting for one to come back
  Restoring = 3,  // logged in to the new server: giving back what the session held
  GaveUp = 4,     // no server came back in time: the session is over, calls answer ServerGone
};

// What the last resume did, and where the session stands now.
struct ResumeReport {
  ResumeState state = ResumeState::Off;
  uint32_t resumes = 0;        // resumes completed since the login
  uint32_t lostServerPid = 0;  // the server that went away last (0: none yet)
  uint32_t serverPid = 0;      // the server that serves now (0 while Lost or GaveUp)
  uint32_t withoutServerMs = 0;  // from the loss to the end of the last resume
  // Cards the session held that the new server did not open for it, one bit
  // per card: the card does not answer there any more; a card of another
  // model sits at its index; the open was refused (busy, a device error).
  // The session no longer holds them, nor their streams.
  uint16_t cardsGone = 0;
  uint16_t cardsChanged = 0;
  uint16_t cardsRefused = 0;
  // Streams whose event, ring size, wake fill or start the new server
  // refused (each counted once), on cards it did open.
  uint32_t streamsNotRestored = 0;
};

// Called on the library's own thread at every change of state, with the
// report as it stands then. Keep it short. Calls of the session made from it
// fail at once with Status::Resuming (they would wait for the resume that
// called it), end() too; resumeState() and resumeReport() may be called. The
// session must not be destroyed from it.
using ResumeCallback = void (*)(void* context, const ResumeReport& report);

}  // namespace qiv::client
