#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace engine {

// Double-buffered event queue. update() runs once per pass (in the First schedule), so an event
// stays readable for the pass in which it was sent and the whole pass after it, whatever the
// order of the systems that send and read it. Each reader keeps its own cursor: every reader sees
// every event once.
template <class E>
class Events {
public:
    void send(E event) { newer_.push_back({next_id_++, std::move(event)}); }

    void update() {
        older_ = std::move(newer_);
        newer_.clear();
    }

    // Visits every event with an id at or after cursor, oldest first, and moves cursor past them.
    template <class F>
    void read_from(std::uint64_t& cursor, F&& visit) const {
        for (const auto* buffer : {&older_, &newer_})
            for (const auto& instance : *buffer)
                if (instance.id >= cursor) visit(instance.event);
        cursor = next_id_;
    }

    std::size_t unread_count(std::uint64_t cursor) const {
        std::size_t n = 0;
        for (const auto* buffer : {&older_, &newer_})
            for (const auto& instance : *buffer)
                if (instance.id >= cursor) ++n;
        return n;
    }

    std::uint64_t next_id() const { return next_id_; }
    bool empty() const { return older_.empty() && newer_.empty(); }
    void clear() {
        older_.clear();
        newer_.clear();
    }

private:
    struct Instance {
        std::uint64_t id;
        E event;
    };
    std::vector<Instance> older_;
    std::vector<Instance> newer_;
    std::uint64_t next_id_ = 0;
};

}  // namespace engine
