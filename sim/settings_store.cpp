/*
 * Parses and answers the settings commands of a SettingsStore, and clears or lists its contents.
 * Handle tries the record reset, then "-cal", then the record sets, then the named values. Its
 * false return leaves the line to the device. Reset, Erase and Snapshot work on the same fields.
 */
#include "sim/settings_store.h"

#include <cctype>
#include <cstdlib>

namespace qsim {

namespace {

// A record or slot index: digits only, below limit.
bool Index(const std::string& text, size_t limit, size_t* index, std::string* rest) {
    // With a rest, "3 1.02 0.5" gives index 3 and rest "1.02 0.5"; without a rest it is refused
    // because text follows the digits. No digits, or more than four, is refused before strtoul
    // runs.
    size_t i = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == 0 || i > 4) return false;
    size_t n = std::strtoul(text.substr(0, i).c_str(), nullptr, 10);
    if (n >= limit) return false;
    *index = n;
    // A number not followed by a blank gives an empty rest, which set commands refuse.
    if (rest)
        *rest = i < text.size() && text[i] == ' ' ? text.substr(i + 1) : std::string();
    else if (i != text.size())
        return false;
    return true;
}

bool IsNumberWord(const std::string& word) {
    return word == "lang" || word == "contr" || word == "int" || word == "tau";
}

constexpr size_t kMaxRecords = 100;

}  // namespace

std::string Answer(const std::string& body) { return "\r" + body + "\r>"; }

bool SettingsStore::Handle(const CommandWords& w, std::string* body) {
    // Reset commands count only when the store keeps records; otherwise the line stays the
    // device's.
    if (w.word == "reset" && hasRecords && (w.option == "users" || w.option == "eqn")) {
        (w.option == "users" ? users : eqns).clear();
        *body = "OK";
        return true;
    }
    if (w.word != "get" && w.word != "set") return false;
    const bool get = w.word == "get";

    if (hasCal && w.option == "cal") {
        size_t slot = 0;
        std::string value;
        // A read needs the index alone; a write needs an index below 20 and a non-empty value
        // after it.
        if (get ? !Index(w.argument, cal.size(), &slot, nullptr)
                : !Index(w.argument, cal.size(), &slot, &value) || value.empty()) {
            *body = "ERROR";
        } else if (get) {
            *body = cal[slot];  // an empty slot answers without a value
        } else {
            cal[slot] = value;
            *body = "OK";
        }
        return true;
    }

    if (hasRecords && (w.option == "user" || w.option == "eqn")) {
        std::vector<std::string>& set = w.option == "user" ? users : eqns;
        // With no index, the read is the record count, for example "2" with two records, unless
        // counts are refused.
        if (get && w.argument.empty()) {
            *body = refuseCounts ? "ERROR" : std::to_string(set.size());
            return true;
        }
        size_t index = 0;
        std::string text;
        if (get) {
            if (!Index(w.argument, kMaxRecords, &index, nullptr) || index >= set.size())
                *body = "ERROR";
            else
                *body = set[index];
        } else if (!Index(w.argument, kMaxRecords, &index, &text) || text.empty() || index > set.size()) {
            // records are written in order from 0
            *body = "ERROR";
        } else {
            if (index == set.size())
                set.push_back(text);
            else
                set[index] = text;
            *body = "OK";
        }
        return true;
    }

    auto it = values.find(w.option);
    // An unknown word leaves the line to the device.
    if (it == values.end()) return false;
    if (get) {
        *body = it->second;
    } else if (w.argument.empty()) {
        *body = "ERROR";
    } else {
        it->second = w.argument;
        *body = "OK";
    }
    return true;
}

void SettingsStore::Reset() {
    // Number words become "0" and every other word becomes empty; the set of words stays the same.
    for (auto& [word, value] : values) value = IsNumberWord(word) ? "0" : "";
    for (auto& slot : cal) slot.clear();
    users.clear();
    eqns.clear();
}

void SettingsStore::Erase(const InfoContents& held) {
    for (auto& [word, value] : values)
        if (held.words.count(word)) value = IsNumberWord(word) ? "0" : "";
    if (held.calSlots)
        for (auto& slot : cal) slot.clear();
    if (held.users) users.clear();
    if (held.eqns) eqns.clear();
}

std::map<std::string, std::string> SettingsStore::Snapshot() const {
    std::map<std::string, std::string> out = values;
    // Empty slots are left out while records are listed whole, so two states differ exactly where
    // a slot was filled or emptied.
    for (size_t i = 0; i < cal.size(); ++i)
        if (!cal[i].empty()) out["cal " + std::to_string(i)] = cal[i];
    for (size_t i = 0; i < users.size(); ++i) out["user " + std::to_string(i)] = users[i];
    for (size_t i = 0; i < eqns.size(); ++i) out["eqn " + std::to_string(i)] = eqns[i];
    return out;
}

}  // namespace qsim
