/* libvintf as servicemanager uses it: the device world has no VINTF manifest, so it declares no
   name (Debian does not package libvintf). */
#pragma once
#include <stdint.h>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
namespace android::vintf {
enum class HalFormat { HIDL, NATIVE, AIDL };
struct ManifestInstance {
    HalFormat format() const { return HalFormat::AIDL; }
    const std::string& package() const { return none; }
    const std::string& interface() const { return none; }
    const std::string& instance() const { return none; }
    std::optional<std::string> updatableViaApex() const { return std::nullopt; }
    std::optional<std::string> ip() const { return std::nullopt; }
    std::optional<uint64_t> port() const { return std::nullopt; }
    std::string none;
};
struct HalManifest {
    bool hasAidlInstance(const std::string&, const std::string&, const std::string&) const { return false; }
    std::set<std::string> getAidlInstances(const std::string&, const std::string&) const { return {}; }
    bool forEachInstance(const std::function<bool(const ManifestInstance&)>&) const { return true; }
};
struct VintfObject {
    static std::shared_ptr<VintfObject> GetInstance() { return nullptr; }
    std::shared_ptr<const HalManifest> getDeviceHalManifest() { return nullptr; }
    std::shared_ptr<const HalManifest> getFrameworkHalManifest() { return nullptr; }
};
}  // namespace android::vintf
