// Stand-ins that the suites hand to the client libraries in place of a running capture application.
#pragma once

#include <cppunit/TestAssert.h>

#include <map>

#include "Referenced.h"
#include "ZeltrovaCommon.h"

// An application without configuration or window that reports itself unattended. Code under test
// gets null for both, so it can be used only where these are not needed.
class SimpleApplication : public ZeltrovaApplication {
public:
    ZeltrovaSharedConfiguration* getSharedConfiguration() override { return nullptr; }
    void* getMainWindow() override { return nullptr; }
    bool isUnattended() override { return true; }
    void log(const Zeltrova::u8string&) override {}
    // No check may ask the user anything.
    int showMessage(const Zeltrova::u8string& text, const Zeltrova::u8string&, int) override {
        CPPUNIT_FAIL("unexpected message to the user: " + text);
        // CPPUNIT_FAIL throws, so this line is not reached; it only gives the function a return
        // value.
        return 1;
    }
};

// Keeps its values in memory, so a test can set a key and have the code under test read it back. A
// missing key returns false and leaves the caller's value untouched; setting a key again replaces
// its value.
class SimpleDomainConfiguration : public ZeltrovaDomainConfiguration {
public:
    SimpleDomainConfiguration() : ZeltrovaDomainConfiguration(nullptr) {}
    bool getValue(const Zeltrova::u8string& key, Zeltrova::u8string& value) override {
        const auto it = values.find(key);
        if (it == values.end()) return false;
        value = it->second;
        return true;
    }
    bool setValue(const Zeltrova::u8string& key, const Zeltrova::u8string& value) override {
        values[key] = value;
        return true;
    }

private:
    std::map<Zeltrova::u8string, Zeltrova::u8string> values;
};

// An always open domain that owns its configuration and application. The pointers it gives out are
// valid only as long as the domain lives. It knows no components, and each action returns -1.
class SimpleDomain : public ZeltrovaDomain {
public:
    Zeltrova::u8string getName() override { return "SimpleDomain"; }
    ZeltrovaDomainConfiguration* getConfiguration() override { return &configuration; }
    ZeltrovaApplication* getApplication() override { return &application; }
    int getStatus() override { return DS_OPEN; }
    ZeltrovaDomainComponent* getComponent(const Zeltrova::u8string&) override { return nullptr; }
    int executeAction(const Zeltrova::u8string&, const Zeltrova::u8string&, const Zeltrova::u8string&, int,
                      ZeltrovaException&) override {
        return -1;
    }

private:
    SimpleDomainConfiguration configuration;
    SimpleApplication application;
};

// Refuses activation without adding an entry to the exception, for callers that must cope with a
// component that does not start.
class SimpleFailureComponent : public ZeltrovaDomainComponent {
public:
    Zeltrova::u8string getName() override { return ""; }
    ActivationStatus activate(ZeltrovaDomain*, ZeltrovaException&) override { return AS_NOT_ACTIVATED; }
    void deactivate() override {}
};

// Writes 1001 to the caller's number when it runs and 1002 when it dies.
class MyTask : public ZeltrovaCommon::TaskWithWaitDialog {
public:
    explicit MyTask(int* result) : m_piResult(result) {}
    // Overwrites the 1001 of run(), so 1001 means that the task ran and still exists, and 1002
    // that it was destroyed, whether it ran or not. The number must outlive the task.
    ~MyTask() override { *m_piResult = 1002; }
    void run() override { *m_piResult = 1001; }

private:
    int* m_piResult;
};
