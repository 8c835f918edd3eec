// The registry suite's registry over our Win32 layer: \Registry\Machine\Software\Velvane of the
// layer's in-memory registry, emptied before and after, with the layer's call log and faults.
#include "TestRegistry.h"

#include <Win32Sim.h>

namespace QvTest
{

namespace
{

// Every instance works on the layer's one shared registry, so constructing or destroying a second
// one would empty the first one's keys.
class LayerRegistry : public TestRegistry
{
public:
    LayerRegistry()
    {
        Win32Sim::RegistryClear();
        // KeyPath() is usable here because the initialisers of parent_ and name_ run before the
        // constructor's body.
        Win32Sim::RegistryCreateKey(KeyPath());
    }
    ~LayerRegistry() override
    {
        Win32Sim::RegistryClear();
    }

    const WideString &ParentPath() const override
    {
        return parent_;
    }
    const std::string &KeyName() const override
    {
        return name_;
    }
    void CreateKey(const WideString &relative) override
    {
        // The relative path carries no leading backslash: A\B becomes
        // \Registry\Machine\Software\Velvane\A\B.
        Win32Sim::RegistryCreateKey(KeyPath() + u"\\" + relative);
    }
    void SetValue(const WideString &name, uint32_t type, const std::vector<uint8_t> &data) override
    {
        Win32Sim::RegistrySetValue(KeyPath(), name, type, data);
    }

    bool Instrumented() const override
    {
        return true;
    }
    std::vector<std::string> Calls() const override
    {
        return Win32Sim::CallLog();
    }
    std::vector<KeyOpenSeen> KeyOpens() const override
    {
        std::vector<KeyOpenSeen> seen;
        // The braces fill KeyOpenSeen by position, so their order must follow its declaration;
        // swapping the two name lengths would still compile.
        for (const Win32Sim::KeyOpenCall &call : Win32Sim::KeyOpenCalls())
            seen.push_back({call.Access, call.Attributes, call.NameLength, call.NameMaximumLength,
                            call.SecurityDescriptor, call.SecurityQualityOfService});
        return seen;
    }
    void ClearCalls() override
    {
        Win32Sim::ClearCallLog();
    }
    void FailCall(const char *function, uint32_t status) override
    {
        Win32Sim::FailCall(function, status);
    }
    unsigned LiveHandles() const override
    {
        // The same count that LayerTest::ExpectNothingLive() expects to be zero.
        return Win32Sim::Live().Handles;
    }

    bool AlignsValueData() const override
    {
        return true;
    }

private:
    WideString KeyPath() const
    {
        // Widens the name character by character, which is right only while it stays ASCII.
        return parent_ + u"\\" + WideString(name_.begin(), name_.end());
    }

    const WideString parent_ = u"\\Registry\\Machine\\Software";
    const std::string name_ = "Velvane";
};

} // namespace

std::unique_ptr<TestRegistry> OpenTestRegistry(std::string *problem)
{
    // Written unconditionally, so the caller must pass a valid string; an empty one tells it that
    // the registry was made.
    problem->clear();
    return std::unique_ptr<TestRegistry>(new LayerRegistry);
}

} // namespace QvTest
