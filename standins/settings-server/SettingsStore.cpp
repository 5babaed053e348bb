/*
 * Keeps settings per domain in two layers: stored values, loaded from and saved to a property
 * list, and registered defaults, held in memory only. serve answers one selector for one domain:
 * reads and registerDefaults: return early, while changes fall through to a single save at the
 * end. The keys to announce are handed back in changed.
 */
#include "SettingsStore.h"

#include <sys/stat.h>

#include <stdexcept>

#include "foundation/loop/Bus.h"
#include "foundation/resources/PropertyList.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {
    struct stat st {};
    // A path that stat cannot reach starts an empty store; nothing is written until a change is
    // saved.
    if (stat(path_.c_str(), &st) != 0) return;  // a new store
    auto read = foundation::readPropertyListFile(path_);
    if (!read) throw std::runtime_error(read.error());
    if (!read.value().isDictionary()) throw std::runtime_error(path_ + ": not a dictionary");
    // Each domain is checked before the contents are taken over, since member looks keys up in a
    // domain as in a dictionary.
    for (const auto& [domain, settings] : read.value().asDictionary())
        if (!settings.isDictionary())
            throw std::runtime_error(path_ + ": " + domain + " is not a dictionary");
    domains_ = read.value().asDictionary();
}

namespace {
// The member `key` of the dictionary `outer[domain]`, or nil.
Value member(const Dictionary& outer, const std::string& domain, const std::string& key) {
    auto d = outer.find(domain);
    if (d == outer.end()) return Value();
    return d->second[key];
}
}  // namespace

Value SettingsStore::lookup(const std::string& domain, const std::string& key) const {
    Value v = member(domains_, domain, key);
    // A stored value wins over a default whatever its type; the default counts only when the
    // stored one is nil.
    return v.isNil() ? member(defaults_, domain, key) : v;
}

void SettingsStore::save() {
    auto st = foundation::writePropertyListFile(path_, Value(domains_),
                                                foundation::PropertyListFormat::Xml);
    if (!st)
        throw foundation::dobj::Exception(foundation::dobj::errors::kServiceException, st.error);
}

Value SettingsStore::serve(const std::string& domain, const foundation::dobj::Selector& sel,
                           const Array& args, Array& changed) {
    const std::string& name = sel.name;
    auto key = [&](size_t i) { return args[i].stringOr(""); };
    // A domain named for the first time gets an empty dictionary here, even for a read, so that
    // the branches below can use settings unchecked.
    auto& settings = [&]() -> Dictionary& {
        Value& d = domains_[domain];
        if (!d.isDictionary()) d = Dictionary{};
        return d.asDictionary();
    }();

    if (name == "registerDefaults:") {
        Value& d = defaults_[domain];
        if (!d.isDictionary()) d = Dictionary{};
        if (args[0].isDictionary())
            for (const auto& [k, v] : args[0].asDictionary()) d.asDictionary()[k] = v;
        return Value();
    }
    if (name == "dictionaryRepresentation") {
        auto d = defaults_.find(domain);
        Dictionary all = d != defaults_.end() && d->second.isDictionary() ? d->second.asDictionary()
                                                                          : Dictionary{};
        // Stored values go in last and so replace defaults: defaults {a: 1, b: 2} with stored {b:
        // 3} give {a: 1, b: 3}.
        for (const auto& [k, v] : settings) all[k] = v;
        return all;
    }
    // Server facts, not settings: taken from the domain's entries of the same names
    // when the store has them; a server without them answers nil.
    if (name == "versionDictionary" || name == "warehouseTagString") {
        Value v = member(domains_, domain, name);
        return foundation::dobj::accepts(sel.result, v) ? v : Value();
    }

    if (name == "objectForKey:") return lookup(domain, key(0));
    if (name == "stringForKey:" || name == "arrayForKey:" || name == "dictionaryForKey:" ||
        name == "dataForKey:") {
        Value v = lookup(domain, key(0));
        // A value that does not fit the selector's result type is answered as nil.
        return foundation::dobj::accepts(sel.result, v) ? v : Value();
    }
    if (name == "integerForKey:") return lookup(domain, key(0)).integerOr(0);
    if (name == "floatForKey:" || name == "doubleForKey:")
        return lookup(domain, key(0)).realOr(0.0);
    if (name == "boolForKey:") return lookup(domain, key(0)).boolOr(false);

    if (name == "restoreDefaultsForKeys:sender:") {
        if (args[0].isArray())
            for (const auto& k : args[0].asArray())
                if (k.isString() && settings.erase(k.asString())) changed.push_back(k);
    } else if (name == "removeObjectForKey:sender:") {
        // erase returns how many entries went, so a key that was not stored is not reported and
        // causes no save.
        if (settings.erase(key(0))) changed.push_back(key(0));
    } else if (name.rfind("set", 0) == 0) {
        // set<Kind>:forKey:sender: and setObject:forKey:sender:; storing nil removes.
        if (args[0].isNil())
            settings.erase(key(1));
        else
            settings[key(1)] = args[0];
        // A set reports its key even when the value is unchanged or a nil removed nothing, so it
        // leads to a save.
        changed.push_back(key(1));
    } else {
        throw foundation::dobj::Exception(foundation::dobj::errors::kUnknownSelector, name);
    }
    if (!changed.empty()) save();
    return Value();
}
