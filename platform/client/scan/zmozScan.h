// The capture client's scan interfaces that the export services implement or call.
#pragma once

#include <cstdint>

#include "ZeltrovaString.h"
#include "nsISupports.h"
#include "nsString.h"

// Told how an export of a job ended. Called on the exporting thread.
class zmozIScanExportCallback : public nsISupports {
public:
    static const nsIID& GetIID();
    virtual nsresult exportDone(const nsAString& jobPath, bool done) = 0;
    virtual nsresult exportCancelled(const nsAString& jobPath) = 0;
    // userText is for the user; detail is the technical record of the failure.
    virtual nsresult exportFailed(const nsAString& jobPath, const nsAString& userText, const nsAString& detail) = 0;
};

// One export service that the scan component offers to the user.
class zmozIScanBatchExport : public nsISupports {
public:
    static const nsIID& GetIID();
    virtual nsresult GetCaption(nsAString& caption) = 0;
    // Whether the export may go on; asked before all documents are exported.
    virtual nsresult ConfirmExport(bool allDocuments, bool* confirmed) = 0;
    // Exports the job folder at jobPath; callback learns how it ended.
    virtual nsresult Export(const nsAString& jobPath, zmozIScanExportCallback* callback) = 0;
};

// The capture client's scan component.
class zmozIScanComponent : public nsISupports {
public:
    static const nsIID& GetIID();
    virtual nsresult RegisterBatchExport(zmozIScanBatchExport* service) = 0;
    virtual nsresult UnregisterBatchExport(zmozIScanBatchExport* service) = 0;
    virtual nsresult GetBatchExportCount(uint32_t* count) = 0;
    virtual nsresult GetBatchExport(uint32_t index, zmozIScanBatchExport** service) = 0;
};

// The domain that a component works in.
class zmozIDomain : public nsISupports {
public:
    static const nsIID& GetIID();
    // The object that owns the domain's windows (the parent of its dialogs).
    virtual nsresult GetOwner(nsISupports** owner) = 0;
};

// The capture application.
class zmozIApplication : public nsISupports {
public:
    static const nsIID& GetIID();
    // Message styles and answers of MessageBox.
    static constexpr uint32_t kStyleYesNoCancel = 3;
    static constexpr int32_t kAnswerYes = 2;
    static constexpr int32_t kAnswerNo = 1;
    static constexpr int32_t kAnswerCancel = 0;
    // Shows text to the user above owner and stores the user's answer.
    virtual nsresult MessageBox(nsISupports* owner, uint32_t style, const nsAString& text, const nsAString& caption,
                                int32_t* answer) = 0;
};

// Progress display of the capture client (a plain interface, not counted).
class ZeltrovaProgressListener {
public:
    virtual ~ZeltrovaProgressListener() = default;
    virtual void beginProgress(const Zeltrova::u8string& title, const Zeltrova::u8string& text, uint32_t position,
                               uint32_t range) = 0;
    virtual void endProgress(const Zeltrova::u8string& title) = 0;
    virtual void updateProgress(const Zeltrova::u8string& title, const Zeltrova::u8string& text, uint32_t position,
                                uint32_t range) = 0;
};
