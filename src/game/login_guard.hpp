// Slows password guessing: remembers the times of recent wrong passwords for
// each name, per peer address and from all addresses together, and holds a
// name back once it has too many. Other names from the same address are not
// affected, so one player's typos do not lock out everyone who shares an
// address (a home router, a tunnel). The addresses a name was admitted from
// are remembered too, so that guessing a name from elsewhere does not lock
// its player out.
#pragma once

#include <boost/circular_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <utility>

namespace tessaly {

// Recent failure times per key, holding at most `limit` times per key and at
// most `max_keys` keys. Keys whose newest failure is older than the window are
// forgotten; beyond max_keys, the key whose newest failure is oldest goes.
template <class Key>
class FailureLog {
public:
    using Clock = std::chrono::steady_clock;

    FailureLog(std::size_t limit, std::size_t max_keys, Clock::duration window)
        : limit_(limit), max_keys_(max_keys), window_(window) {}
    // The index points into the list: a copy would point into the original.
    FailureLog(const FailureLog&) = delete;
    FailureLog& operator=(const FailureLog&) = delete;
    FailureLog(FailureLog&&) = default;
    FailureLog& operator=(FailureLog&&) = default;

    // True while the key has `limit` failures within the window before now.
    bool full(const Key& key, Clock::time_point now) const;
    // True while the key has any failure within the window before now.
    bool any(const Key& key, Clock::time_point now) const;

    // Notes one failure at `now` (never earlier than the last one noted);
    // true when this failure makes the key full.
    bool record(const Key& key, Clock::time_point now);

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        Key key;
        boost::circular_buffer<Clock::time_point> times;  // oldest first
    };
    using Entries = std::list<Entry>;

    bool full(const Entry& entry, Clock::time_point now) const;
    // Drops keys whose newest failure is outside the window, then the
    // stalest ones beyond max_keys.
    void forget(Clock::time_point now);

    std::size_t limit_;
    std::size_t max_keys_;
    Clock::duration window_;
    Entries entries_;  // by their newest failure, oldest first
    std::map<Key, typename Entries::iterator> index_;
};

class LoginGuard {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // This many wrong passwords for one name from one address within the
    // window hold that name back from that address.
    static constexpr std::size_t max_failures = 5;
    // This many for one name from all addresses together hold the name back
    // from every address: guessing spread over many addresses.
    static constexpr std::size_t max_name_failures = 20;
    static constexpr Clock::duration window = std::chrono::minutes(1);
    // At most this many (address, name) pairs, and as many names, are
    // remembered, so a flood of addresses and names cannot exhaust memory.
    static constexpr std::size_t max_tracked = 10000;
    // An address that a name was admitted from is its player's own for this
    // long (at most max_tracked pairs): the name-wide hold does not refuse it.
    static constexpr Clock::duration trusted_for = std::chrono::days(30);

    // The holds that one wrong password has just begun.
    struct Began {
        bool from_address = false;  // the name, from this address
        bool everywhere = false;    // the name, from every address
    };

    explicit LoginGuard(Now now = &Clock::now);

    // True while the name is held back from the address; its password must
    // then not be checked. The name-wide hold spares an address the name was
    // admitted from that has not guessed it lately: it is the player's own,
    // and a guesser never gets one, so the guessers' tries stay as few.
    bool blocked(const std::string& address, const std::string& name_key) const;

    // Notes one wrong password for the name from the address, now.
    Began record_failure(const std::string& address, const std::string& name_key);
    // Notes that the name was admitted from the address, now.
    void record_admission(const std::string& address, const std::string& name_key);

private:
    friend struct HubTestAccess;  // a clock of the test's, and what is remembered

    Now now_;
    FailureLog<std::pair<std::string, std::string>> by_address_;
    FailureLog<std::string> by_name_;
    FailureLog<std::pair<std::string, std::string>> admitted_;  // the last admission of each pair
};

}  // namespace tessaly
