// The registry the registry suite fills and watches. In the Linux build it is the in-memory
// registry of our Win32 layer (TestRegistryLayer.cpp), which also logs the calls into it, fails
// them on request and counts the handles it holds; on Windows it is the user's hive through
// advapi32 (Tests/Windows/TestRegistryWindows.cpp), which does none of these.
#pragma once

#include <Platform.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QvTest
{

using WideString = std::basic_string<WCHAR>;

// What one ZwOpenKey was given.
struct KeyOpenSeen
{
    uint32_t Access;
    uint32_t Attributes;
    uint16_t NameLength;        // of the object name, bytes
    uint16_t NameMaximumLength; // bytes
    bool SecurityDescriptor;    // non-null
    bool SecurityQualityOfService;
};

class TestRegistry
{
public:
    virtual ~TestRegistry() = default;

    // The test key, empty when made: the full native path of its parent, and its name there.
    virtual const WideString &ParentPath() const = 0;
    virtual const std::string &KeyName() const = 0;
    // A key under the test key, with every key on the way; a value of the test key.
    virtual void CreateKey(const WideString &relative) = 0;
    virtual void SetValue(const WideString &name, uint32_t type, const std::vector<uint8_t> &data) = 0;

    // True where the calls into ntdll can be watched and failed and the handles counted; the
    // four calls below are meaningful only then.
    virtual bool Instrumented() const = 0;
    // The names of the calls since the last ClearCalls(), in order, and what each ZwOpenKey was
    // given.
    virtual std::vector<std::string> Calls() const = 0;
    virtual std::vector<KeyOpenSeen> KeyOpens() const = 0;
    virtual void ClearCalls() = 0;
    // The next call of `function` fails with `status`.
    virtual void FailCall(const char *function, uint32_t status) = 0;
    virtual unsigned LiveHandles() const = 0;

    // Where ntdll puts a value's data in a query's record: at the next multiple of four behind the
    // name (our layer), or right behind it (Wine's).
    virtual bool AlignsValueData() const = 0;
};

// The platform's registry with an empty test key; null and *problem when the key cannot be made.
// Destroying it deletes the test key with its tree.
std::unique_ptr<TestRegistry> OpenTestRegistry(std::string *problem);

} // namespace QvTest
