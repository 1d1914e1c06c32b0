// The match's one Game, shared by the runner and every Controller. A borrow
// is a re-entrancy guard, not a lock: a conflicting borrow fails at once.
// Once the round loop has ended the runner closes the cell: from then on the
// Controller refuses every call, so bot code run while interpreters end
// (finalizers, say) cannot change the result or the replay.
#pragma once

#include <memory>
#include <stdexcept>

#include "../fault.hpp"
#include "../game.hpp"

namespace tessar {

class GameCell {
public:
    template <class... Args>
    explicit GameCell(Args&&... args) : game_(std::forward<Args>(args)...) {}

    class Shared {
    public:
        explicit Shared(GameCell& cell) : cell_(cell) {
            if (cell_.writers_) fault("game already borrowed mutably");
            ++cell_.readers_;
        }
        ~Shared() { --cell_.readers_; }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
        const Game& operator*() const { return cell_.game_; }
        const Game* operator->() const { return &cell_.game_; }

    private:
        GameCell& cell_;
    };

    class Exclusive {
    public:
        explicit Exclusive(GameCell& cell) : cell_(cell) {
            if (cell_.writers_ || cell_.readers_) fault("game already borrowed");
            cell_.writers_ = 1;
        }
        ~Exclusive() { cell_.writers_ = 0; }
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;
        Game& operator*() const { return cell_.game_; }
        Game* operator->() const { return &cell_.game_; }

    private:
        GameCell& cell_;
    };

    Shared borrow() { return Shared(*this); }
    Exclusive borrow_mut() { return Exclusive(*this); }

    void close() { closed_ = true; }
    bool closed() const { return closed_; }

private:
    Game game_;
    bool closed_ = false;
    int readers_ = 0;
    int writers_ = 0;
};

using GameHandle = std::shared_ptr<GameCell>;

}  // namespace tessar
