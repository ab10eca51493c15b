#pragma once
// Which nicknames on the board look the same: each nickname's skeleton (common/
// nickname_skeleton.h) to the nicknames that have it, kept by the ranking as rows come and go
// when the service refuses new look-alikes. Held as hashes, 40-odd bytes a nickname, so that a
// million nicknames cost tens of megabytes rather than a second copy of every name.

#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

class LookAlikeIndex {
public:
    // Called by the ranking for each nickname that comes onto the board; once per nickname,
    // however often its row changes.
    void add(std::string_view nickname);
    // Called by the ranking for each nickname that leaves it.
    void remove(std::string_view nickname);
    // Called through the ranking by the submit handler: true when `nickname` is not on the board
    // and another nickname that looks the same is.
    bool new_look_alike(std::string_view nickname) const;

private:
    struct Key {
        std::uint64_t skeleton;
        std::uint64_t nickname;
    };
    static Key key_of(std::string_view nickname);

    mutable std::mutex lock_;
    std::unordered_multimap<std::uint64_t, std::uint64_t> by_skeleton_;
};
