// One profile of the export of scanned documents to disk folders: target folder, name templates with counters,
// document format and switches. Saved as one "Service" element; turns its templates into folder and file names.
#pragma once

#include <cstdint>
#include <map>

#include "ZeltrovaException.h"
#include "ZeltrovaString.h"
#include "qmxml.h"

class ScanDEProfile {
public:
    enum DocExportFormat : int32_t { DEF_TIFF = 0, DEF_JPEG = 1, DEF_PDF = 2 };
    enum Mode : int32_t { MODE_FILE = 0, MODE_DIR = 1, MODE_FILES = 2 };
    using Values = std::map<Zeltrova::u8string, Zeltrova::u8string>;

    ScanDEProfile() = default;

    Zeltrova::u8string getName() const { return name; }
    bool isVisible() const { return visible; }
    bool isDisplayDialog() const { return displayDialog; }
    bool isDeleteJob() const { return deleteJob; }
    Zeltrova::u8string getDirectory() const { return directory; }
    Zeltrova::u8string getRunCommand() const { return runCommand; }
    int32_t getMode() const { return mode; }
    Zeltrova::u8string getFilePrefix() const { return filePrefix; }
    bool isUseFileIndex() const { return useFileIndex; }
    int32_t getFileIndex() const { return fileIndex; }
    int32_t getFileIndexSize() const { return fileIndexSize; }
    bool isFileAppendPage() const { return fileAppendPage; }
    bool isUseSubdirectories() const { return useSubdirectories; }
    Zeltrova::u8string getSubdirectoryPrefix() const { return subdirectoryPrefix; }
    bool isUseSubdirectoryIndex() const { return useSubdirectoryIndex; }
    int32_t getSubdirectoryIndex() const { return subdirectoryIndex; }
    int32_t getSubdirectoryIndexSize() const { return subdirectoryIndexSize; }
    int32_t getSubdirectoryMaxItems() const { return subdirectoryMaxItems; }
    bool isSubdirectoryKeepPagesTogether() const { return subdirectoryKeepPagesTogether; }
    bool isSubdirectoryCreateAlways() const { return subdirectoryCreateAlways; }
    int32_t getDocExportFormat() const { return docFormat; }
    bool isDigitalSignature() const { return digitalSignature; }
    bool isPdfA() const { return pdfA; }
    Zeltrova::u8string getFileTitle() const { return fileTitle; }
    Zeltrova::u8string getFileAuthor() const { return fileAuthor; }
    // True once a setter changed a value.
    bool isModified() const { return modified; }
    void setModified(bool value) { modified = value; }

    // Each setter changes the field and marks the profile modified only when the value differs.
    // Unless allowDefault, the reserved name "Default" is stored as "Default2".
    void setName(const Zeltrova::u8string& value, bool allowDefault);
    void setVisible(bool value) { set(visible, value); }
    void setDisplayDialog(bool value) { set(displayDialog, value); }
    void setDeleteJob(bool value) { set(deleteJob, value); }
    void setDirectory(const Zeltrova::u8string& value) { set(directory, value); }
    void setRunCommand(const Zeltrova::u8string& value) { set(runCommand, value); }
    void setMode(int32_t value) { set(mode, value); }
    void setFilePrefix(const Zeltrova::u8string& value) { set(filePrefix, value); }
    void setUseFileIndex(bool value) { set(useFileIndex, value); }
    void setFileIndex(int32_t value) { set(fileIndex, value); }
    void setFileIndexSize(int32_t value) { set(fileIndexSize, value); }
    void setFileAppendPage(bool value) { set(fileAppendPage, value); }
    void setUseSubdirectories(bool value) { set(useSubdirectories, value); }
    void setSubdirectoryPrefix(const Zeltrova::u8string& value) { set(subdirectoryPrefix, value); }
    void setUseSubdirectoryIndex(bool value) { set(useSubdirectoryIndex, value); }
    void setSubdirectoryIndex(int32_t value) { set(subdirectoryIndex, value); }
    void setSubdirectoryIndexSize(int32_t value) { set(subdirectoryIndexSize, value); }
    void setSubdirectoryMaxItems(int32_t value) { set(subdirectoryMaxItems, value); }
    void setSubdirectoryKeepPagesTogether(bool value) { set(subdirectoryKeepPagesTogether, value); }
    void setSubdirectoryCreateAlways(bool value) { set(subdirectoryCreateAlways, value); }
    void setDocExportFormat(int32_t value) { set(docFormat, value); }
    void setDigitalSignature(bool value) { set(digitalSignature, value); }
    void setPdfA(bool value) { set(pdfA, value); }
    void setFileTitle(const Zeltrova::u8string& value) { set(fileTitle, value); }
    void setFileAuthor(const Zeltrova::u8string& value) { set(fileAuthor, value); }

    // Appends a "Service" element holding every setting to parent. False with one entry in ex when the element or
    // an attribute cannot be made (what was made stays).
    bool save(qmxml::Node& parent, ZeltrovaException& ex) const;
    // Reads the settings from a "Service" element; malformed values keep or default the field. Always true.
    bool load(qmxml::Node& node, ZeltrovaException& ex);

    // The folder for the next export: the directory, plus the expanded subfolder template when subfolders are on.
    void generateDirectory(Zeltrova::u8string& folder, const Values& values = {}) const;
    // The file name (without extension) for the next export: the expanded file template plus the counter.
    void generateFileName(Zeltrova::u8string& fileName, const Values& values = {}) const;

private:
    // How one setting is saved as an attribute and read back; the table lists them in the saved order.
    struct Setting;
    static const Setting settings[];

    template <class T, class V>
    void set(T& field, const V& value) {
        if (field == value) return;
        field = value;
        modified = true;
    }

    Zeltrova::u8string name;
    bool visible = true;
    bool displayDialog = true;
    bool deleteJob = false;
    Zeltrova::u8string directory;
    Zeltrova::u8string runCommand;
    int32_t mode = MODE_FILE;
    Zeltrova::u8string filePrefix = "scan-%Y%m%d";
    bool useFileIndex = true;
    int32_t fileIndex = 0;
    int32_t fileIndexSize = 3;
    bool fileAppendPage = false;
    bool useSubdirectories = false;
    Zeltrova::u8string subdirectoryPrefix = "scan-%Y%m%d";
    bool useSubdirectoryIndex = true;
    int32_t subdirectoryIndex = 0;
    int32_t subdirectoryIndexSize = 3;
    int32_t subdirectoryMaxItems = 0;
    bool subdirectoryKeepPagesTogether = false;
    bool subdirectoryCreateAlways = false;
    int32_t docFormat = DEF_JPEG;
    bool digitalSignature = false;
    bool pdfA = false;
    Zeltrova::u8string fileTitle;
    Zeltrova::u8string fileAuthor;
    bool modified = false;
};
