// The XUL utilities the export uses: a zip writer over a file.
#pragma once

#include <string>

#include "Env.h"
#include "nsISupports.h"
#include "nsString.h"

// Writes one zip file, entry after entry. Entry names are relative paths with "/" between folders.
class nsIZipWriter : public nsISupports {
public:
    static const nsIID& GetIID();
    // Adds the content of the file at filePath, deflated; fails for a bad or repeated entry name.
    virtual nsresult AddEntryFile(const nsACString& entryName, const nsACString& filePath) = 0;
    // Adds data, deflated; fails for a bad or repeated entry name.
    virtual nsresult AddEntryData(const nsACString& entryName, const std::string& data) = 0;
    virtual nsresult HasEntry(const nsACString& entryName, bool* result) = 0;
    // Writes the central directory and closes the file; later additions fail.
    virtual nsresult Close() = 0;
};

namespace ZeltrovaXULUtils {
// Creates (or empties) the zip file at path and hands out a writer for it; the files it adds are read through env.
nsresult createZipWriter(qmdisk::Env* env, const std::string& path, nsIZipWriter** writer);
}  // namespace ZeltrovaXULUtils
