/*
 * Turns fault rules written as text, ACTION[=ARG]@EXCHANGE[:KEY][#WHEN], into entries of a plan,
 * and tells at each exchange which entries apply. Parse_Fault cuts the text at its separators,
 * checks each part and appends one rule; the word "hold" sets a record count in the plan instead.
 * Fire_Faults compares the rules with the current exchange and key, and counts the matches inside
 * the rules themselves. The plan is thus the shared state: one kept for a second run goes on with
 * the counts of the first.
 */
#include "fault.h"

#include <charconv>
#include <cstddef>

namespace vek::sim {
namespace {

// For an unsigned value from_chars accepts no sign, blank or base prefix, and comparing the end
// pointer refuses trailing text such as "12x". A number too big for 64 bits comes back as an error
// code. *out is written only on success, so a caller's default survives a failure.
bool Parse_Number(const std::string& s, int base, std::uint64_t max, std::uint64_t* out) {
    if (s.empty()) return false;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size() || v > max) return false;
    *out = v;
    return true;
}

struct NamedAction { const char* name; FaultAction action; };
// The order here is also the order in which an error message lists the known names.
constexpr NamedAction kActions[] = {
    {"silent", FaultAction::Silent}, {"nak", FaultAction::Nak},
    {"wrongbyte", FaultAction::WrongByte}, {"badsum", FaultAction::BadSum},
    {"truncate", FaultAction::Truncate}, {"hangup", FaultAction::HangUp},
    {"slow", FaultAction::Slow}, {"parity", FaultAction::Parity},
};
struct NamedExchange { const char* name; Exchange exchange; };
constexpr NamedExchange kExchanges[] = {
    {"online", Exchange::Online}, {"opener", Exchange::Opener}, {"command", Exchange::Command}, {"reply", Exchange::Reply},
    {"field", Exchange::Field}, {"block", Exchange::Block}, {"prompt", Exchange::Prompt},
    {"closing", Exchange::Closing}, {"select", Exchange::Select}, {"terminate", Exchange::Terminate},
    {"any", Exchange::Any},
};

bool Fail(std::string* error, const std::string& text, const std::string& why) {
    if (error) *error = "fault rule '" + text + "': " + why;
    return false;
}

// "unknown action 'x'; known: silent, nak, ..."
template <typename Named, std::size_t N>
std::string Unknown(const char* what, const std::string& name, const Named (&known)[N], const char* more = "") {
    std::string list;
    for (const auto& k : known) list += std::string(list.empty() ? "" : ", ") + k.name;
    return std::string("unknown ") + what + " '" + name + "'; known: " + list + more;
}

}  // namespace

// The plan changes only once every check has passed, so a refused text leaves it as it was. error
// may be null.
bool Parse_Fault(const std::string& text, FaultPlan& plan, std::string* error) {
    std::string head = text, where;
    // '@' is split off before '=', so an '=' inside a key stays part of the key.
    if (auto at = text.find('@'); at != std::string::npos) {
        head = text.substr(0, at);
        where = text.substr(at + 1);
    }
    std::string name = head, arg;
    bool has_arg = false;
    if (auto eq = head.find('='); eq != std::string::npos) {
        name = head.substr(0, eq);
        arg = head.substr(eq + 1);
        has_arg = true;
    }
    if (name == "hold") {
        if (!where.empty()) return Fail(error, text, "hold takes no exchange");
        // Plain "hold" means 3 records, while "hold=" is refused because an argument was begun. A
        // later hold rule replaces the count.
        std::uint64_t n = 3;
        if (has_arg && !Parse_Number(arg, 10, 65535, &n)) return Fail(error, text, "bad record count");
        plan.hold_records = static_cast<int>(n);
        return true;
    }
    FaultRule rule;
    bool found = false;
    for (const auto& a : kActions)
        if (name == a.name) { rule.action = a.action; found = true; }
    // "hold" has no entry in the action table, so it is added to the list by hand.
    if (!found) return Fail(error, text, Unknown("action", name, kActions, ", hold"));
    if (has_arg) {
        std::uint64_t v = 0;
        int base = rule.action == FaultAction::WrongByte ? 16 : 10;
        std::uint64_t max = rule.action == FaultAction::WrongByte ? 0xFF : 0xFFFFFFFFu;
        // from_chars does not skip a "0x" in base 16, so it is removed here: "0x15" and "15" both
        // give 21. A bare "0x" is left alone and then fails as a number.
        if (rule.action == FaultAction::WrongByte && arg.size() > 2 && (arg[1] == 'x' || arg[1] == 'X') && arg[0] == '0')
            arg = arg.substr(2);
        if (rule.action == FaultAction::Silent || rule.action == FaultAction::Nak || rule.action == FaultAction::BadSum)
            return Fail(error, text, "this action takes no argument");
        if (!Parse_Number(arg, base, max, &v)) return Fail(error, text, "bad argument");
        rule.has_arg = true;
        rule.arg = static_cast<std::uint32_t>(v);
    }
    if (where.empty()) return Fail(error, text, "missing @exchange");
    // The occurrence is cut off before the key is looked for, so a key cannot contain '#'; it may
    // contain further colons, since only the first one splits.
    if (auto hash = where.find('#'); hash != std::string::npos) {
        std::string when = where.substr(hash + 1);
        where = where.substr(0, hash);
        if (when == "*") {
            rule.repeat = true;
        } else if (auto dash = when.find('-'); dash != std::string::npos) {
            // "#2-4" gives from 2 and until 4, both included. Zero is refused because the first
            // match already counts as 1, and because until 0 stands for no range.
            std::uint64_t first = 0, last = 0;
            if (!Parse_Number(when.substr(0, dash), 10, 1000000000, &first) || first == 0 ||
                !Parse_Number(when.substr(dash + 1), 10, 1000000000, &last) || last < first)
                return Fail(error, text, "bad occurrence range");
            rule.from = first;
            rule.until = last;
        } else {
            // "#3+" fires at the third match and at every later one; "#3" fires at the third only.
            if (!when.empty() && when.back() == '+') { rule.repeat = true; when.pop_back(); }
            std::uint64_t n = 0;
            if (!Parse_Number(when, 10, 1000000000, &n) || n == 0) return Fail(error, text, "bad occurrence");
            rule.from = n;
        }
    }
    std::string ex = where;
    if (auto colon = where.find(':'); colon != std::string::npos) {
        ex = where.substr(0, colon);
        rule.key = where.substr(colon + 1);
        rule.has_key = true;
        if (rule.key.empty()) return Fail(error, text, "empty key");
    }
    found = false;
    for (const auto& e : kExchanges)
        if (ex == e.name) { rule.exchange = e.exchange; found = true; }
    if (!found) return Fail(error, text, Unknown("exchange", ex, kExchanges));
    if (rule.has_key && rule.exchange == Exchange::Online && rule.key != "enq" && rule.key != "u" && rule.key != "t")
        return Fail(error, text, "handshake step is enq, u or t");
    if (rule.has_key && rule.exchange == Exchange::Field) {
        std::uint64_t n = 0;
        // "007" is stored as "7", so the caller's key has to be plain decimal without leading
        // zeros to match.
        if (!Parse_Number(rule.key, 10, 1000000000, &n)) return Fail(error, text, "key must be a number");
        rule.key = std::to_string(n);  // canonical form, compared as text
    }
    if (rule.has_key && (rule.exchange == Exchange::Block || rule.exchange == Exchange::Prompt)) {
        // "CF1.02" and "CF1.2" name the same block.
        if (auto dot = rule.key.find('.'); dot != std::string::npos) {
            std::uint64_t n = 0;
            if (dot == 0 || !Parse_Number(rule.key.substr(dot + 1), 10, 1000000000, &n))
                return Fail(error, text, "block key is COMMAND.INDEX");
            rule.key = rule.key.substr(0, dot + 1) + std::to_string(n);
        }
    }
    if (rule.has_key && (rule.exchange == Exchange::Terminate || rule.exchange == Exchange::Opener ||
                         rule.exchange == Exchange::Any))
        return Fail(error, text, "this exchange takes no key");
    plan.rules.push_back(rule);
    return true;
}

// Call once per exchange, since each call advances the counts. The returned pointers lead into
// plan.rules and are valid only until a rule is added, which may move the vector's storage.
std::vector<const FaultRule*> Fire_Faults(FaultPlan& plan, Exchange ex, const std::string& key) {
    std::vector<const FaultRule*> fired;
    for (auto& r : plan.rules) {
        if (r.exchange != Exchange::Any && r.exchange != ex) continue;
        if (r.has_key) {
            // Steps, field indexes, identifiers and COMMAND.INDEX keys name
            // one thing; a command is matched by its prefix.
            bool whole = ex == Exchange::Online || ex == Exchange::Field || ex == Exchange::Select ||
                         ((ex == Exchange::Block || ex == Exchange::Prompt) && r.key.find('.') != std::string::npos);
            // A rule key "CF1" also matches "CF1.2" and "CF12", whereas "CF1.2" on a block matches
            // only itself. A key shorter than the rule's compares unequal.
            if (whole ? key != r.key : key.compare(0, r.key.size(), r.key) != 0) continue;
        }
        // Only matches of both exchange and key are counted, so "#2" means the second match of
        // this rule, not the second exchange overall.
        ++r.seen;
        bool in_range = r.until != 0 && r.seen >= r.from && r.seen <= r.until;
        // With from 2 and until 4, counts 2, 3 and 4 fire and 5 does not.
        if (r.seen == r.from || (r.repeat && r.seen > r.from) || in_range) fired.push_back(&r);
    }
    return fired;
}

}  // namespace vek::sim
