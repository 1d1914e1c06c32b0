// The checking mode's comparison: an answer as text, holding every field its
// kind gives a meaning to, so that two answers are the same for a bot
// exactly when their texts are equal.
#pragma once

#include <string>

#include "../answer.hpp"
#include "vision_view.hpp"

namespace tessar {

std::string answer_text(const Answer& answer);

// Answers `call` from a view of `unit` written from the game as it stands
// now and decoded again: true when the view decides the call. Faults when
// the reading side refuses the view the engine wrote. A test-only path (it
// writes and decodes a whole view per call).
bool answer_from_fresh_view(const Game& game, EntityId unit, const CallRecord& call, Answer& out);

}  // namespace tessar
