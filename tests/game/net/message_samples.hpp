// One or more sample messages of every variant, shared by the codec tests and the generator of
// the fuzzing seed corpus. Together they cover both forms of every optional field and both empty
// and filled lists.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "net/messages.hpp"

namespace net::samples {

// The name is more than a label: the encoding test looks up the expected bytes by it and stops at
// a name its table lacks, so a new or renamed sample needs the same change there.
struct NamedClientMessage {
    std::string name;
    ClientMessage message;
};

// Names need to be unique only within their own list. "chat" stands in both, because client and
// server samples are looked up in separate tables.
struct NamedServerMessage {
    std::string name;
    ServerMessage message;
};

// A new alternative of ClientMessage needs a sample here, since the encoding test compares the
// number of distinct variant indices it met with the size of the variant.
inline std::vector<NamedClientMessage> client_messages() {
    namespace cm = client_message;
    // The flower id 0x0102030405060708 has eight different bytes, so any slip in byte order shows.
    // The hat {9, 200} is there because the codec carries such values through without judging
    // them.
    return {
        {"hello_with_hat", cm::Hello{"abc", 2, WireHat{1, 4}}},
        {"hello_without_hat", cm::Hello{"Pip the Brave", 0, std::nullopt}},
        {"hello_empty_name", cm::Hello{"", 3, std::nullopt}},
        {"chat", cm::Chat{"hello meadow \xF0\x9F\x8C\xB8"}},
        {"chat_empty", cm::Chat{""}},
        {"position", cm::Position{1.5f, -2.25f, 30.0f, 3.1415927f}},
        {"pick_flower", cm::PickFlower{417}},
        {"propose_hide_and_seek", cm::ProposeGame{MinigameKind::HideAndSeek}},
        {"propose_scavenger_hunt", cm::ProposeGame{MinigameKind::ScavengerHunt}},
        {"vote_yes", cm::Vote{true}},
        {"vote_no", cm::Vote{false}},
        {"pick_hunt_flower", cm::PickHuntFlower{0x0102030405060708ull}},
        {"hat_change_none", cm::HatChange{std::nullopt}},
        {"hat_change_out_of_range", cm::HatChange{WireHat{9, 200}}},
    };
}

// The same coverage rule holds for ServerMessage: the 31 samples span 22 message types, and a type
// left out fails the encoding test.
inline std::vector<NamedServerMessage> server_messages() {
    namespace sm = server_message;
    // In the list messages the outermost braces make the message, the next pair its list and the
    // inner ones the entries, so Snapshot{} is an empty list and not one zeroed player.
    // Coordinates are binary fractions such as 0.75 or -44.5, which a float holds exactly.
    return {
        {"host_announce", sm::HostAnnounce{{0x55, 0x0e, 0x84, 0x00, 0xe2, 0x9b, 0x41, 0xd4, 0xa7,
                                            0x16, 0x44, 0x66, 0x55, 0x44, 0x00, 0x00}}},
        {"you_are", sm::YouAre{7}},
        {"player_joined_with_hat", sm::PlayerJoined{3, "Clover", 1, WireHat{0, 2}}},
        {"player_joined_without_hat", sm::PlayerJoined{4, "Moss", 255, std::nullopt}},
        {"player_left", sm::PlayerLeft{3}},
        {"chat", sm::Chat{3, "Clover", "caf\xC3\xA9 by the pond?"}},
        {"snapshot_empty", sm::Snapshot{}},
        {"snapshot_two",
         sm::Snapshot{{{1, 0.0f, 1.25f, -3.5f, 0.5f}, {2, -44.0f, 0.75f, 12.0f, -1.5f}}}},
        {"flower_state_empty", sm::FlowerState{}},
        {"flower_state_three", sm::FlowerState{{5, 17, 400}}},
        {"flower_picked", sm::FlowerPicked{17}},
        {"flower_respawned", sm::FlowerRespawned{17}},
        {"game_proposed", sm::GameProposed{"Clover", MinigameKind::ScavengerHunt, 30}},
        {"game_cancelled_declined", sm::GameCancelled{CancelReason::Declined}},
        {"game_cancelled_timed_out", sm::GameCancelled{CancelReason::TimedOut}},
        {"game_cancelled_not_enough", sm::GameCancelled{CancelReason::NotEnoughPlayers}},
        {"game_starting", sm::GameStarting{MinigameKind::HideAndSeek}},
        {"room_flower_progress", sm::RoomFlowerProgress{42, 100}},
        {"goal_reached", sm::GoalReached{}},
        {"hunt_started_empty", sm::HuntStarted{}},
        {"hunt_started_two", sm::HuntStarted{{{10.0f, 0.5f, -20.0f}, {-44.5f, 2.0f, 44.75f}}}},
        {"hunt_flower_picked", sm::HuntFlowerPicked{4, 3}},
        {"hunt_results_empty", sm::HuntResults{}},
        {"hunt_results_two", sm::HuntResults{{{"Moss", 5}, {"Player 9", 3}}}},
        {"hide_seek_started", sm::HideSeekStarted{3, SeekPhase::Hiding, 20}},
        {"hide_seek_phase", sm::HideSeekPhase{SeekPhase::Seeking, 180}},
        {"hide_seek_ended_found", sm::HideSeekEnded{"Moss", "Clover"}},
        {"hide_seek_ended_not_found", sm::HideSeekEnded{std::nullopt, "Clover"}},
        {"fish_scatter", sm::FishScatter{4}},
        {"hat_changed_with_hat", sm::HatChanged{3, WireHat{2, 3}}},
        {"hat_changed_without_hat", sm::HatChanged{4, std::nullopt}},
    };
}

}  // namespace net::samples
