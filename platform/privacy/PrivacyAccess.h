#pragma once

namespace platform::privacy {

// The system's privacy permissions that the application may need. On a Mac, Full Disk Access is
// recorded in the privacy database; a platform without such a permission answers "granted", so no
// window asks the user for something that nothing needs.
class PrivacyAccess {
public:
    virtual ~PrivacyAccess() = default;
    virtual bool fullDiskAccessGranted() const = 0;
    // Opens the place where the user grants it (nothing where there is none).
    virtual void openFullDiskAccessSettings() = 0;
};

// This platform: no privacy database, every permission granted.
class GrantedPrivacyAccess final : public PrivacyAccess {
public:
    bool fullDiskAccessGranted() const override { return true; }
    void openFullDiskAccessSettings() override {}
};

} // namespace platform::privacy
