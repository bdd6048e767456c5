// The capture client's common classes that components are built on: application, domain, domain configuration,
// domain components and their registration, tasks, page attributes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Referenced.h"
#include "ZeltrovaException.h"
#include "ZeltrovaSharedConfiguration.h"
#include "ZeltrovaString.h"

// The running capture application.
class ZeltrovaApplication {
public:
    virtual ~ZeltrovaApplication() = default;
    virtual ZeltrovaSharedConfiguration* getSharedConfiguration() = 0;
    // The window that owns the application's dialogs; null without one.
    virtual void* getMainWindow() = 0;
    // True when nobody sits at the screen.
    virtual bool isUnattended() = 0;
    virtual void log(const Zeltrova::u8string& text) = 0;
    // Shows text to the user; the answer code.
    virtual int showMessage(const Zeltrova::u8string& text, const Zeltrova::u8string& caption, int style) = 0;
};

// Settings of one domain.
class ZeltrovaDomainConfiguration {
public:
    // shared may be null.
    explicit ZeltrovaDomainConfiguration(ZeltrovaSharedConfiguration* shared) : shared(shared) {}
    virtual ~ZeltrovaDomainConfiguration() = default;
    // False when the key is unknown.
    virtual bool getValue(const Zeltrova::u8string& key, Zeltrova::u8string& value) = 0;
    virtual bool setValue(const Zeltrova::u8string& key, const Zeltrova::u8string& value) = 0;
    ZeltrovaSharedConfiguration* getSharedConfiguration() const { return shared; }

private:
    ZeltrovaSharedConfiguration* shared;
};

class ZeltrovaDomainComponent;

// A domain of the capture application: where documents arrive and components work.
class ZeltrovaDomain {
public:
    // Domain states answered by getStatus.
    static constexpr int DS_CLOSED = 0;
    static constexpr int DS_OPENING = 1;
    static constexpr int DS_OPEN = 2;

    virtual ~ZeltrovaDomain() = default;
    virtual Zeltrova::u8string getName() = 0;
    virtual ZeltrovaDomainConfiguration* getConfiguration() = 0;
    virtual ZeltrovaApplication* getApplication() = 0;
    virtual int getStatus() = 0;
    // The component registered under name; null when none is.
    virtual ZeltrovaDomainComponent* getComponent(const Zeltrova::u8string& name) = 0;
    // Runs a domain action with two arguments and flags; its result code, negative on failure.
    virtual int executeAction(const Zeltrova::u8string& action, const Zeltrova::u8string& first,
                              const Zeltrova::u8string& second, int flags, ZeltrovaException& ex) = 0;
    // The domain's working folder: the shared configuration's local folder + the domain name.
    virtual Zeltrova::u8string getWorkFolder();
};

// Activation results of domain components.
enum ActivationStatus : int32_t {
    AS_ACTIVATED = 0,
    AS_NOT_ACTIVATED = -1,
    AS_ALREADY_ACTIVATED = -2,
    AS_MISSING_DEPENDENCY = -3,
    AS_CONFIGURATION_FAIL = -4,
};

// A part of the client that works in a domain.
class ZeltrovaDomainComponent {
public:
    virtual ~ZeltrovaDomainComponent() = default;
    virtual Zeltrova::u8string getName() = 0;
    virtual ActivationStatus activate(ZeltrovaDomain* domain, ZeltrovaException& ex) = 0;
    virtual void deactivate() = 0;
};

// A component whose activation failed, with the message for the user and the status.
class ZeltrovaDomainFailedComponent {
public:
    ZeltrovaDomainFailedComponent(ZeltrovaDomainComponent* component, const Zeltrova::u8string& message,
                                  ActivationStatus status)
        : component(component), message(message), status(status) {}
    ZeltrovaDomainComponent* getComponent() const { return component; }
    const Zeltrova::u8string& getMessage() const { return message; }
    ActivationStatus getStatus() const { return status; }

private:
    ZeltrovaDomainComponent* component;  // not owned
    Zeltrova::u8string message;
    ActivationStatus status;
};

// Keeps the components of a domain whose registration failed.
class ZeltrovaDomainComponentManager {
public:
    void registrationFailed(ZeltrovaDomainComponent* component, const Zeltrova::u8string& message,
                            ActivationStatus status);
    int getFailedComponentCount() const { return static_cast<int>(failed.size()); }
    // Null when index is out of range.
    const ZeltrovaDomainFailedComponent* getFailedComponent(int index) const;

private:
    std::vector<ZeltrovaDomainFailedComponent> failed;
};

namespace ZeltrovaCommon {

// Work that the client runs while a wait dialog shows; counted, so the dialog may outlive the caller's hold.
class TaskWithWaitDialog : public qmbase::ReferencedObject {
public:
    virtual ~TaskWithWaitDialog() = default;
    // The work itself.
    virtual void run() = 0;
    // Runs the work under a wait dialog titled text (without a display the work runs at once).
    void execute(const Zeltrova::u8string& text);
};

// The attributes that a new page gets from its file: "Page.mimetype", "Page.origName", "Page.showed" (0),
// "Page.data" (1), "Page.number" (0), "Page.modified" (3) and "Page.creationtime" (local "YYYY-MM-DD HH:MM:SS").
class PageAttributes {
public:
    using Map = std::map<Zeltrova::u8string, Zeltrova::u8string>;

    PageAttributes(const Zeltrova::u8string& fileName, const Zeltrova::u8string& mimeType);

    void setId(const Zeltrova::u8string& id) { attributes["Page.id"] = id; }
    void setImportance(int importance) { attributes["Page.importance"] = std::to_string(importance); }
    void setNotice(const Zeltrova::u8string& notice) { attributes["Page.notice"] = notice; }
    void setModified(int modified) { attributes["Page.modified"] = std::to_string(modified); }
    void setData(bool data) { attributes["Page.data"] = data ? "1" : "0"; }
    void setNumber(int number) { attributes["Page.number"] = std::to_string(number); }
    // False when the page has no such attribute.
    bool getAttribute(const Zeltrova::u8string& key, Zeltrova::u8string& value) const;
    const Map& getAttributes() const { return attributes; }

private:
    Map attributes;
};

}  // namespace ZeltrovaCommon
