// The engine object behind ZELMOR_IID_TESK4.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tesk/ComBase.h"
#include "tesk/Config.h"
#include "tesk/Objects.h"
#include "tesk/ScanJob.h"
#include "tesk/VirusData.h"

namespace tesk {

struct EngineObj;

struct EngineSink : ThreatSink {
    EngineObj* engine = nullptr;
    void accumulate(ResultObj* result) override;
    std::shared_ptr<const HeldFolder> holdFolder(int fd) override;
};

struct EngineObj {
    ComHeader hdr;
    static const GUID* const kTags[];
    static constexpr int kTagCount = 1;

    Config config;
    IVeskNotify3* notify = nullptr;  // one reference
    void* notifyContext = nullptr;
    bool initialised = false;
    std::string defaultDirectory;
    std::shared_ptr<VirusData> data;
    std::string loadedDirectory;
    bool loadedPartial = false;
    bool loadedIntegrity = false;
    std::vector<ThreatObj*> threats;  // one reference each
    // The folder held last: the detections of one folder share one descriptor.
    std::weak_ptr<const HeldFolder> lastFolder;
    EngineSink sink;
    // What ScanFile reads from the configuration, rebuilt only after a write to it.
    ScanSettings settings;
    U64 settingsGeneration = ~U64{0};

    ~EngineObj();
    std::string dataDirectory() const;
    // Loads the data directory at first need, and again when its settings changed.
    HRESULT ensureData();
    const ScanSettings& scanSettings();
    void clearThreats();
};

EngineObj* newEngine();

// The descriptor entry: holds a reference to its engine.
struct DescriptorScanObj {
    ComHeader hdr;
    static const GUID* const kTags[];
    static constexpr int kTagCount = 1;
    EngineObj* engine = nullptr;
    ~DescriptorScanObj();
};

}  // namespace tesk
