// The store's options through its configuration object, the option enumerator, and
// the key that no trace line and no getter ever shows.
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "quarantine/cellarn/CellarnTestSupport.h"

using namespace cellarn_test;

namespace {

// Every object of this program traces at level 2 into a directory of its own, so
// that the test below can read what the trace shows.
// Plain storage: it outlives every destructor, so the clean-up at exit can use it.
char g_traceDir[] = "/tmp/cellarn-trace-XXXXXX";

// This initializer runs before main, so both variables are set before a test makes its first
// store. mkdtemp replaces the Xs of g_traceDir in place, which is why the array is writable and
// why later code can read the real path from it.
const std::string kTraceDir = [] {
    if (!mkdtemp(g_traceDir)) return std::string("/tmp");
    // The last argument makes setenv replace a value inherited from the shell, so a developer's
    // own trace settings cannot change the result.
    setenv("TESKLOGGING_LEVEL", "2", 1);
    setenv("TESKLOGGING_FILE", (std::string(g_traceDir) + "/trace").c_str(), 1);
    // Registered while kTraceDir is still being built, so it runs after the destructor of
    // kTraceDir. It must therefore read the array and not the string.
    atexit([] {
        // The overload with an error code does not report a failed removal by throwing; an
        // exception that left an exit handler would end the program through terminate.
        std::error_code ec;
        fs::remove_all(g_traceDir, ec);
    });
    return std::string(g_traceDir);
}();

// Joins every file of the directory, so the caller need not know which names the trace gives its
// files. The order of the files is unspecified, so search the result only for text that lies
// within one line.
std::string traceText() {
    std::string all;
    for (const auto& e : fs::directory_iterator(kTraceDir)) all += readFile(e.path());
    return all;
}

// Holds two interfaces of one store: config_ is queried from admin_, so a bin made through admin_
// shows up in the options read through config_.
class CellarnConfig : public CellarnTest {
  protected:
    void SetUp() override {
        CellarnTest::SetUp();
        admin_ = makeAdmin();
        ASSERT_TRUE(admin_);
        config_ = query<ICellarnConfig>(admin_.get(), ZELMOR_IID_CONFIG);
        ASSERT_TRUE(config_);
    }
    // Both references go before the base class cleans up; left to the member destructors, they
    // would outlive that step.
    void TearDown() override {
        config_.reset();
        admin_.reset();
        CellarnTest::TearDown();
    }
    // Values travel as text whatever the type is, and null pointers pass through unchanged so that
    // the tests can try them.
    HRESULT set(const char* name, U32 type, const char* value) {
        return config_->lpVtbl->SetConfigValue(config_.get(), name, type, value);
    }
    // Reads in two calls: the first, with size 0 and no buffer, must succeed and report the bytes
    // needed, and the second fills a string of that size. The type has to fit the option, as for
    // set.
    std::string get(const char* name, U32 type) {
        U32 needed = 0;
        EXPECT_EQ(config_->lpVtbl->GetConfigValue(config_.get(), name, type, 0, nullptr, &needed),
                  ZELMOR_S_OK);
        std::string s(needed, '\0');
        EXPECT_EQ(
            config_->lpVtbl->GetConfigValue(config_.get(), name, type, needed, s.data(), &needed),
            ZELMOR_S_OK);
        // The reported size counts the terminator: "50" needs 3 bytes, and the third is dropped
        // here. The check covers a reported size of 0, where pop_back would be undefined.
        if (!s.empty()) s.pop_back();
        return s;
    }

    Ref<ISafeAdmin> admin_;
    Ref<ICellarnConfig> config_;
};

TEST_F(CellarnConfig, NumericOptions) {
    // Nothing has been set yet, so these four are the defaults; SetConfigDefaults at the end has
    // to bring back the ones changed in between.
    EXPECT_EQ(get("KLMaxItemSize", ZELMOR_TYPE_U32), "52428800");
    EXPECT_EQ(get("KLMaxBinSize", ZELMOR_TYPE_U32), "104857600");
    EXPECT_EQ(get("KLAutoPurge", ZELMOR_TYPE_U32), "1");
    EXPECT_EQ(get("KLPurgeTgtPercent", ZELMOR_TYPE_U32), "50");

    // The percentage may go up to and including 100. A refused value must leave the old one in
    // place, hence the read after each refusal.
    EXPECT_EQ(set("KLPurgeTgtPercent", ZELMOR_TYPE_U32, "101"), ZELMOR_E_INVALIDARG);
    EXPECT_EQ(get("KLPurgeTgtPercent", ZELMOR_TYPE_U32), "50");
    EXPECT_EQ(set("KLPurgeTgtPercent", ZELMOR_TYPE_U32, "100"), ZELMOR_S_OK);
    EXPECT_EQ(get("KLPurgeTgtPercent", ZELMOR_TYPE_U32), "100");

    // The whole text has to be a number; the leading 12 must not be taken on its own.
    EXPECT_EQ(set("KLMaxBinSize", ZELMOR_TYPE_U32, "12a"), ZELMOR_E_INVALIDARG);
    EXPECT_EQ(get("KLMaxBinSize", ZELMOR_TYPE_U32), "104857600");
    // Names match in any letter case.
    EXPECT_EQ(set("klmaxbinsize", ZELMOR_TYPE_U32, "4096"), ZELMOR_S_OK);
    EXPECT_EQ(get("KLMAXBINSIZE", ZELMOR_TYPE_U32), "4096");

    // Three bytes cannot hold "52428800". The call fails but still reports the full need, 8 digits
    // and the terminator, so a caller can retry with a buffer of 9.
    char small[3];
    U32 needed = 0;
    EXPECT_EQ(config_->lpVtbl->GetConfigValue(config_.get(), "KLMaxItemSize", ZELMOR_TYPE_U32,
                                              sizeof small, small, &needed),
              ZELMOR_TESK_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 9u);

    // Undoes the 4096 and the 100 set above.
    EXPECT_EQ(config_->lpVtbl->SetConfigDefaults(config_.get()), ZELMOR_S_OK);
    EXPECT_EQ(get("KLMaxBinSize", ZELMOR_TYPE_U32), "104857600");
    EXPECT_EQ(get("KLPurgeTgtPercent", ZELMOR_TYPE_U32), "50");
    EXPECT_EQ(config_->lpVtbl->Apply(config_.get()), ZELMOR_S_OK);
}

TEST_F(CellarnConfig, NamesTypesAndReadOnlyOptions) {
    // Used below on a read-only option. The short value "other" gets the cannot-set code there,
    // this one an invalid argument, so the length is checked before the option's read-only state.
    const std::string tooLong(1025, 'n');
    struct Case {
        const char* name;
        U32 type;
        const char* value;
        HRESULT expected;
    };
    // Name and type are matched as a pair: a numeric option asked for as a byte stream counts as
    // an unknown name. S16 is refused as a type even with a known name, while type 0 and null
    // pointers are invalid arguments.
    const Case cases[] = {
        {"KLBinLocation", ZELMOR_TYPE_STRING, "/elsewhere", ZELMOR_TESK_ERROR_CANNOT_SET_OPTION},
        {"KLBinName", ZELMOR_TYPE_STRING, "other", ZELMOR_TESK_ERROR_CANNOT_SET_OPTION},
        {"KLNoSuchOption", ZELMOR_TYPE_STRING, "x", ZELMOR_TESK_ERROR_INVALID_CONFIG_NAME},
        {"KLNoSuchOption", ZELMOR_TYPE_U32, "1", ZELMOR_TESK_ERROR_INVALID_CONFIG_NAME},
        {"KLMaxBinSize", ZELMOR_TYPE_BYTESTREAM, "00", ZELMOR_TESK_ERROR_INVALID_CONFIG_NAME},
        {"KLMaxBinSize", ZELMOR_TYPE_S16, "1", ZELMOR_TESK_ERROR_INVALID_CONFIG_TYPE},
        {"KLMaxBinSize", 0, "1", ZELMOR_E_INVALIDARG},
        {nullptr, ZELMOR_TYPE_U32, "1", ZELMOR_E_INVALIDARG},
        {"KLMaxBinSize", ZELMOR_TYPE_U32, nullptr, ZELMOR_E_INVALIDARG},
        {"KLBinName", ZELMOR_TYPE_STRING, tooLong.c_str(), ZELMOR_E_INVALIDARG},
    };
    // A null name is printed as a word, since streaming a null character pointer is undefined.
    for (const auto& c : cases)
        EXPECT_EQ(set(c.name, c.type, c.value), c.expected)
            << (c.name ? c.name : "null") << " " << c.type;
    // The refusal to set a read-only option passes the success macro, so a caller that tests only
    // with the macro does not notice it. The table compares exact codes for that reason.
    EXPECT_TRUE(ZELMOR_SUCCEEDED(ZELMOR_TESK_ERROR_CANNOT_SET_OPTION));

    // Without a bin the location reads as empty text, not as an error. CreateBin is what fills the
    // two read-only options, from its own arguments.
    EXPECT_EQ(get("KLBinLocation", ZELMOR_TYPE_STRING), "");
    ASSERT_EQ(admin_->lpVtbl->CreateBin(admin_.get(), bin_.c_str(), "mybin"), ZELMOR_S_OK);
    EXPECT_EQ(get("KLBinLocation", ZELMOR_TYPE_STRING), bin_.string());
    EXPECT_EQ(get("KLBinName", ZELMOR_TYPE_STRING), "mybin");
}

TEST_F(CellarnConfig, PasswordLengthAndHexRules) {
    // 128 digits make 64 bytes, the longest password accepted here; the 130 digits below make 65
    // and get the size code.
    const std::string max(128, 'a');
    struct Case {
        std::string value;
        HRESULT expected;
    };
    // "abc" has an odd number of digits and "0g" a character that is not hex. Capital and small
    // digits may be mixed, and a blank between two pairs is accepted.
    const Case cases[] = {
        {std::string(130, 'b'), ZELMOR_TESK_ERROR_SIZE_LIMIT},
        {"abc", ZELMOR_E_INVALIDARG},
        {"0g", ZELMOR_E_INVALIDARG},
        {max, ZELMOR_S_OK},
        {"0A 0b", ZELMOR_S_OK},
    };
    for (const auto& c : cases)
        EXPECT_EQ(set("KLPassword", ZELMOR_TYPE_BYTESTREAM, c.value.c_str()), c.expected)
            << c.value;
}

TEST_F(CellarnConfig, ThePasswordIsNeverShown) {
    const char* secret = "deadbeefcafe4242deadbeefcafe4242";
    EXPECT_EQ(set("KLPassword", ZELMOR_TYPE_BYTESTREAM, secret), ZELMOR_S_OK);
    const std::string shown = get("KLPassword", ZELMOR_TYPE_BYTESTREAM);
    // The mask is 8 stars for 32 digits, so it does not have one star per digit.
    EXPECT_EQ(shown, "********");
    ASSERT_EQ(admin_->lpVtbl->CreateBin(admin_.get(), bin_.c_str(), "kldb"), ZELMOR_S_OK);
    // Restoring the defaults leaves the password set, as the mask still shows; only the empty
    // value below clears it.
    EXPECT_EQ(config_->lpVtbl->SetConfigDefaults(config_.get()), ZELMOR_S_OK);
    EXPECT_EQ(get("KLPassword", ZELMOR_TYPE_BYTESTREAM), "********");
    EXPECT_EQ(set("KLPassword", ZELMOR_TYPE_BYTESTREAM, ""), ZELMOR_S_OK);
    EXPECT_EQ(get("KLPassword", ZELMOR_TYPE_BYTESTREAM), "");

    const std::string trace = traceText();
    // This check comes first because the searches for the secret would also succeed on an empty
    // trace.
    EXPECT_NE(trace.find("CIConfig::SetConfigValue: Call"), std::string::npos)
        << "the trace is not on";
    // The option's name and type number do appear in the trace, with empty text in the value's
    // place.
    EXPECT_NE(trace.find("\"KLPassword\" 8 \"\""), std::string::npos);
    // Eight digits are enough to catch a shortened copy of the secret, and the second search
    // catches one written in capitals.
    EXPECT_EQ(trace.find("deadbeef"), std::string::npos);
    EXPECT_EQ(trace.find("DEADBEEF"), std::string::npos);
}

TEST_F(CellarnConfig, OptionEnumeratorListsTheSevenOptions) {
    void* out = reinterpret_cast<void*>(1);
    // An enumerator interface of another kind is an invalid argument here, not a missing
    // interface.
    EXPECT_EQ(config_->lpVtbl->GetConfigEnumerator(config_.get(), &ZELMOR_IID_ENUM_SAFEITEM, &out),
              ZELMOR_E_INVALIDARG);
    Ref<IEnum> options;
    ASSERT_EQ(config_->lpVtbl->GetConfigEnumerator(config_.get(), &ZELMOR_IID_ENUM_ENGINECONFIG,
                                                   options.out()),
              ZELMOR_S_OK);
    std::vector<std::pair<std::string, U32>> got;
    void* p = nullptr;
    // Fetches one option per call, which is why the count pointer may be null, and ends at the
    // first result other than ZELMOR_S_OK.
    while (options->lpVtbl->Next(options.get(), 1, &p, nullptr) == ZELMOR_S_OK) {
        // Holds the option for one turn of the loop, so it is released before the next is fetched.
        Ref<ICellarnOption> option(static_cast<ICellarnOption*>(p));
        char name[64];
        U32 needed = 0, type = 0;
        EXPECT_EQ(option->lpVtbl->GetName(option.get(), sizeof name, name, &needed), ZELMOR_S_OK);
        EXPECT_EQ(option->lpVtbl->GetType(option.get(), &type), ZELMOR_S_OK);
        got.emplace_back(name, type);
    }
    // The order is part of the check, since vectors compare element by element. The types are
    // plain numbers, so a changed constant in the header would fail here.
    const std::vector<std::pair<std::string, U32>> expected = {
        {"KLMaxItemSize", 3}, {"KLMaxBinSize", 3},   {"KLAutoPurge", 3}, {"KLPurgeTgtPercent", 3},
        {"KLPassword", 8},    {"KLBinLocation", 10}, {"KLBinName", 10},
    };
    EXPECT_EQ(got, expected);
}

TEST_F(CellarnConfig, TheConfigurationObjectKeepsTheStoreAlive) {
    EXPECT_FALSE(query<ISafeSave>(config_.get(), ZELMOR_IID_SAFESAVE));
    EXPECT_TRUE(query<IVeskUnknown2>(config_.get(), CELLARN_IID_IUNKNOWN));
    // Taken while both references exist, so the store's worker thread is in the count.
    const int withWorker = threadCount();
    admin_.reset();
    // An unchanged count shows that config_ alone keeps the worker running; the set and get below
    // show that the options still work too.
    EXPECT_EQ(threadCount(), withWorker);
    EXPECT_EQ(set("KLAutoPurge", ZELMOR_TYPE_U32, "0"), ZELMOR_S_OK);
    EXPECT_EQ(get("KLAutoPurge", ZELMOR_TYPE_U32), "0");
}

}  // namespace
