// The one shared game state and its rules.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "disk/bans_file.hpp"
#include "disk/world_file.hpp"
#include "disk/world_writer.hpp"
#include "game/address_budgets.hpp"
#include "game/edit_store.hpp"
#include "game/login_guard.hpp"
#include "game/network_bans.hpp"
#include "game/outbox.hpp"
#include "game/saves.hpp"
#include "game/state_store.hpp"
#include "protocol/client_msg.hpp"
#include "protocol/json_value.hpp"
#include "protocol/metrics.hpp"
#include "protocol/server_msg.hpp"

namespace tessaly {

// A player's element of "snap" with the fields it was written from, so that a
// tick writes again only the elements of players who have moved.
struct SnapEntry {
    std::string text;
    std::uint32_t pid = 0;
    std::string d;
    std::array<std::uint64_t, 5> pose{};  // x, y, z, yw, pt bit for bit: -0.0 and NaN count
    bool written = false;
};

struct Player {
    std::string name;  // display name: the first 16 scalar values of the joined name
    std::string d = "over";
    double x = 0, y = 0, z = 0, yw = 0, pt = 0;
    std::uint32_t pid = 0;
    std::string name_key;  // full Unicode lower case of name
    std::string skeleton;  // name_skeleton of name: what bans and mutes match
    OutboxPtr outbox;
    std::string address;     // the peer's address as admission saw it
    std::string budget_key;  // what the address budgets count it under (budget_key)
    std::chrono::steady_clock::time_point joined{};
    mutable SnapEntry snap_cache{};

    PlayerInfo info() const { return PlayerInfo{pid, name, d, x, y, z, yw, pt}; }
    // [pid,d,x,y,z,yw,pt] as "snap" carries it; written again first when one
    // of those fields has changed since the last call.
    const std::string& snap_entry() const;
};

struct StoredDrop {
    DropInfo info;  // vx, vy, vz and pd are always absent here
    std::uint64_t born = 0;
};

inline constexpr double initial_time_of_day = 0.05;

// Chunk key and cell index of a block.
std::string chunk_key(std::int32_t x, std::int32_t z);
std::uint32_t cell_index(std::int32_t x, std::int32_t y, std::int32_t z);

class WorldSaver;

// How the hub's saves reach the disk and come back (game/saves.hpp): the
// saver's thread, and the runtime's way back under the hub's lock. Start-up
// links them.
struct SaveLink {
    std::shared_ptr<WorldSaver> saver;
    std::shared_ptr<SaveReturn> back;
};

// The game: its state, private, and one entry for every event that changes
// it. Each entry is called by the task that holds the hub's lock (see
// locked_hub.hpp) and does all of its checks, changes and sends in that one
// hold. The rules live one file per concern: admission.cpp, game_messages.cpp,
// combat.cpp, drops.cpp, tick.cpp, bans.cpp, saves.cpp and world_install.cpp.
class Hub {
public:
    Hub(std::map<std::string, std::string> whitelist, bool open, std::uint32_t seed,
        std::optional<std::filesystem::path> world_path = std::nullopt);

    // Start-up, before the hub is shared.

    // Moves a loaded world in: time, edits, states, drops (born at tick 0)
    // and the next gid; dirty is left as it is.
    void install_world(LoadedWorld world);
    void link_saves(SaveLink saves);
    // The bans read at start-up, and the file every change to them is written to.
    void install_bans(Bans bans, std::filesystem::path path);

    // How many players may be in at once (0: no limit); a join beyond it is
    // denied. Also while running: players already in stay.
    void set_max_players(std::uint32_t limit) { max_players_ = limit; }
    // What the players from one address may do together; also while running.
    void set_address_limits(AddressLimits limits) { address_budgets_.set_limits(limits); }
    // The most that kept states may take (StateStore::bytes); beyond it new
    // names' states are not kept. Also while running.
    void set_states_limit(std::size_t bytes);

    // The events.

    // A join: admits the player and returns its new pid ("welcome" on `own`,
    // "pjoin" to the others, the console line, the Player inserted), or sends
    // one "deny" on `own`, changes nothing else and returns nothing.
    // `peer_address`, with the name, keys the slowing of password guesses.
    std::optional<std::uint32_t> on_join(const client::Join& join, const OutboxPtr& own,
                                         const std::string& peer_address);
    // A leave: removes the player, prints its leave, broadcasts "pleave", and
    // saves the world when the last player has gone and something changed.
    void on_leave(std::uint32_t pid);
    // One message of the admitted player `pid`: every check (those of
    // check_before_lock included), change and send, in the handler of its
    // kind below. A message that breaks a rule changes nothing and sends
    // nothing. A "ping" is answered on `own`; a second "join" is ignored.
    void on_message(std::uint32_t pid, ClientMsg& msg, const OutboxPtr& own);
    // One 100 ms tick: advances tick and time; while players are connected,
    // sends "snap" every tick, "time" every time_message_period ticks, "gone"
    // for expired drops every drop_check_period ticks, and saves a changed
    // world every autosave_period ticks.
    void on_tick();

    // The operator's.

    // The player the operator means by `who`: "#PID" names a player id,
    // anything else a name in any letter case; null when nobody plays so.
    const Player* find_player_for(std::string_view who) const;
    // Ends the connection of that player: a "sys" with `reason` (or
    // kicked_without_reason), then a Close 1008 with the same text; the
    // leave follows from the connection, as for any ended one. That player,
    // or null when nobody plays so.
    const Player* kick(std::string_view who, std::string_view reason = {});
    // The same for the player of that id.
    const Player* kick(std::uint32_t pid, std::string_view reason);
    // New admission rules (a reloaded configuration); the players in the game stay.
    void set_admission(std::map<std::string, std::string> whitelist, bool open);

    // The operator's bans (bans.cpp), checked first at every join. Each
    // change is written whole to the bans file on the saver's thread; a
    // failed write warns, and the change holds until the server stops.
    const Bans& bans() const { return bans_; }
    // Bans a name key and kicks whoever plays under it: that player, or null.
    const Player* ban_name(const std::string& key, NameBan ban);
    // Bans an address (a ban_address_key) and kicks every player from it.
    std::vector<const Player*> ban_address(const std::string& key, AddressBan ban);
    // Bans a network (a ban_network_key) and kicks every player in it.
    std::vector<const Player*> ban_network(const std::string& key, AddressBan ban);
    // Lifts a ban; false when there was none.
    bool unban_name(const std::string& key);
    bool unban_address(const std::string& key);
    // Tells `on_written`, on the saver's thread, once every change to the bans
    // asked so far is durably in the bans file (false: its write failed).
    // False, and `on_written` is never called, when the bans live in memory only.
    bool when_bans_written(std::function<void(bool written)> on_written);

    bool unban_network(const std::string& key);
    // Mutes a name key and its look-alikes: their chat reaches nobody. The
    // player so muted who is in the game, or null.
    const Player* mute_name(const std::string& key, NameBan mute);
    bool unmute_name(const std::string& key);
    // The mute that holds `player`'s chat back, or null.
    const NameBan* mute_of(const Player& player) const;
    // Lifts every ban and mute whose time is up at `now`, one console line
    // each (the tick calls it); cheap while none is due.
    void expire_bans(std::chrono::system_clock::time_point now);

    // A "sys" to one player; false when nobody has that pid.
    bool tell(std::uint32_t pid, const std::string& text);
    // The message a joining player gets right after its "welcome" (empty: none).
    void set_motd(std::string motd) { motd_ = std::move(motd); }
    // Chat texts beginning with "/" from players whose name key is in `ops`
    // go to `run` (their pid, their name and the text without the "/")
    // instead of to the others. `run` must not wait: it is called under the lock.
    using OpCommands =
        std::function<void(std::uint32_t pid, const std::string& name, std::string line)>;
    void set_ops(std::set<std::string> ops, OpCommands run = {});

    // Serialises once and hands the same text to every player but `except`.
    void broadcast(const ServerMsg& msg, std::optional<std::uint32_t> except = std::nullopt);
    void broadcast_text(const SharedText& text, std::optional<std::uint32_t> except = std::nullopt);

    // Records one block edit; false (and nothing changed) for heights outside 1..95.
    bool apply_edit(std::string_view d, std::int32_t x, std::int32_t y, std::int32_t z,
                    std::uint16_t id);

    // The one way to save (saves.cpp): under the lock, a snapshot of the
    // world for the saver's thread, which writes it to world_path, or a
    // dated copy into backups/ beside it (then removing the oldest beyond
    // `kept`), and prints the cause's line. A failed save warns and leaves
    // dirty set; once the world is in its file, on_save_ended clears dirty
    // unless the world changed since. A stop waits under the lock for its
    // save and for all other disk work asked, and writes an emergency copy
    // when the world did not reach its file. False when nothing was handed
    // over (no world_path, or no saver), and then `answer` is never heard.
    bool save(SaveRequest request);
    // A save or backup reached its file (SaveReturn brings it back).
    void on_save_ended(const SaveEnd& end);

    // The world as it stands, for the saver's thread: it shares the edits'
    // kept text or their chunks, and the states' shards, and copies the
    // drops. Takes no edit or state along; the hub's next change to what it
    // shares goes to a copy.
    WorldSnapshot world_snapshot();

    // The world changed since the last backup written (or since the start).
    bool changed_since_backup() const { return changes_ != backed_up_changes_; }
    // The last save and the last backup that reached the disk in this run.
    const std::optional<WrittenFile>& last_save() const { return last_save_; }
    const std::optional<WrittenFile>& last_backup() const { return last_backup_; }

    // What the runtime and the tests read.
    const std::map<std::uint32_t, Player>& players() const { return players_; }
    const StateStore& states() const { return states_; }
    const EditStore& edits() const { return edits_; }
    const std::map<std::uint32_t, StoredDrop>& drops() const { return drops_; }
    double time() const { return time_; }
    std::uint64_t tick() const { return tick_; }
    std::uint32_t seed() const { return seed_; }
    std::uint32_t next_pid() const { return next_pid_; }
    std::uint32_t next_gid() const { return next_gid_; }
    bool dirty() const { return dirty_; }  // the world changed since it was last saved
    bool open() const { return open_; }
    std::uint32_t max_players() const { return max_players_; }
    const AddressLimits& address_limits() const { return address_budgets_.limits(); }
    std::size_t states_limit() const { return states_limit_; }
    const std::optional<std::filesystem::path>& world_path() const { return world_path_; }

private:
    // The handlers of on_message, one per kind, each for a message that
    // passed check_before_lock from the player `pid`.
    // game_messages.cpp:
    void on_pos(std::uint32_t pid, client::Pos& msg);
    void on_set(std::uint32_t pid, const client::Set& msg);
    void on_chat(std::uint32_t pid, client::Chat& msg);
    void on_state(std::uint32_t pid, client::State& msg);
    // combat.cpp:
    void on_hit(std::uint32_t pid, const client::Hit& msg);
    void on_died(std::uint32_t pid, const client::Died& msg);
    // drops.cpp:
    void on_drop(const client::Drop& msg);
    void on_take(std::uint32_t pid, const client::Take& msg);

    // Admission's parts (admission.cpp).
    // Why the join is denied (deny_text tells it), or nothing; `began` hears of
    // the password holds a wrong password has begun, for the console after the
    // refusal's own line.
    std::optional<metrics::DenyReason> refusal(const std::string& name_key, const std::string& pass,
                                               const std::string& peer, const std::string& budget,
                                               LoginGuard::Began& began);
    server::Welcome welcome_for(std::uint32_t pid, const std::string& name_key) const;
    // The deny text for a banned name (or a look-alike of one: `matched`
    // then names the banned name), address or network, or nothing (bans.cpp).
    std::optional<std::string> ban_refusal(const std::string& name_key, const std::string& skeleton,
                                           const std::string& peer, std::string& matched) const;
    void write_bans();
    // The look-up forms of the bans and mutes, built again after each change.
    void index_bans();

    // Ends the states' full episode once a new state would fit again (game_messages.cpp).
    void note_states_room();

    void evict_oldest_drop();  // drops.cpp
    void send_snapshot();      // tick.cpp
    void expire_drops();

    // The world changed: every change to what a save writes calls this, the
    // one place dirty is set.
    void changed();
    // Save's ways: the world to its file, a dated copy, the final save.
    void save_to_file(SaveRequest request);
    void save_backup(SaveRequest request);
    void save_before_stop(const SaveRequest& request);

    Player* find_player(std::uint32_t pid);

    std::optional<std::filesystem::path> world_path_;
    std::map<std::string, std::string> whitelist_;
    bool open_ = true;
    std::uint32_t max_players_ = 0;
    std::map<std::uint32_t, Player> players_;
    StateStore states_;
    EditStore edits_;
    std::map<std::uint32_t, StoredDrop> drops_;
    double time_ = initial_time_of_day;
    std::uint64_t tick_ = 0;
    std::uint32_t seed_ = 0;
    std::uint32_t next_pid_ = 0;
    std::uint32_t next_gid_ = 0;
    bool dirty_ = false;
    std::uint64_t changes_ = 0;  // counted by changed(): a save knows whether it wrote the latest
    std::uint64_t backed_up_changes_ = 0;
    std::optional<WrittenFile> last_save_;
    std::optional<WrittenFile> last_backup_;
    SaveLink saves_;
    LoginGuard login_guard_;          // recent wrong passwords per name and peer address
    AddressBudgets address_budgets_;  // what the players from one address may do together
    std::size_t states_limit_ = default_states_limit;
    bool states_full_ = false;  // a state was not kept, and there is no room for one yet
    Bans bans_;
    std::unordered_map<std::string, std::string> banned_skeletons_;  // skeleton -> name key
    std::unordered_map<std::string, std::string> muted_skeletons_;
    NetworkBans network_bans_;
    std::optional<std::chrono::system_clock::time_point> next_expiry_;  // the soonest "until"
    std::string motd_;
    std::set<std::string> ops_;  // name keys
    OpCommands op_commands_;
    std::optional<std::filesystem::path> bans_path_;  // none: the bans live in memory only
    // Whether the last write of the bans file worked; the saver's thread's alone.
    std::shared_ptr<bool> bans_written_ = std::make_shared<bool>(true);

    friend struct HubTestAccess;  // tests/hub_test_access.hpp: set-ups that no entry reaches
};

}  // namespace tessaly
