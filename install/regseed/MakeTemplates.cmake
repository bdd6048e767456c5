# Generates regseed's embedded data at build time: the templates of compreg.dat (data resource 100) and xpti.dat
# (data resource 101) with the registrations of the runtime and of the product, and string 200, the build folder.
# Usage: cmake -DBUILD_PATH=<folder> -DOUTPUT_DIR=<folder> -P MakeTemplates.cmake
# Writes compreg.dat, xpti.dat (for inspection) and RegseedResources.cpp into OUTPUT_DIR. The output depends only on
# BUILD_PATH: ids are name-based UUIDs and times and sizes are computed from the line numbers.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED BUILD_PATH OR NOT DEFINED OUTPUT_DIR)
  message(FATAL_ERROR "BUILD_PATH and OUTPUT_DIR are required")
endif()

set(ID_NAMESPACE "6f1d3c52-9a47-4e0b-8d2e-5b7a90c4e113")

# out = number left-padded with zeros to width digits.
function(pad out number width)
  string(LENGTH "${number}" length)
  set(text "${number}")
  while(length LESS width)
    string(PREPEND text "0")
    math(EXPR length "${length} + 1")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# out = a class or interface id in braces, derived from name.
function(make_id out name)
  string(UUID id NAMESPACE ${ID_NAMESPACE} NAME "${name}" TYPE SHA1 UPPER)
  set(${out} "{${id}}" PARENT_SCOPE)
endfunction()

# Modification time in milliseconds since 1970 of the n-th file.
function(file_time out n)
  math(EXPR t "1262304000000 + ${n} * 3600000 + (${n} * ${n} * 7919) % 1000")
  set(${out} "${t}" PARENT_SCOPE)
endfunction()

set(PRODUCT_LIBRARIES Scanning DistrIdent Export Dovrast Common XUL Package Sorvanyl L18N Config)

# ---- compreg.dat ----
set(compreg "Generated File. Do not edit.\n\n[HEADER]\nVersion,0,5\n\n[COMPONENTS]\n")
# 30 script components and 25 native libraries of the runtime, 10 native libraries of the product.
set(componentFiles "")
foreach(i RANGE 1 30)
  pad(p ${i} 2)
  list(APPEND componentFiles "rtComponent${p}.js")
endforeach()
foreach(i RANGE 1 25)
  pad(p ${i} 2)
  list(APPEND componentFiles "librtmodule${p}.so")
endforeach()
foreach(name IN LISTS PRODUCT_LIBRARIES)
  list(APPEND componentFiles "libZeltrova${name}.so")
endforeach()
set(n 0)
foreach(name IN LISTS componentFiles)
  file_time(t ${n})
  string(APPEND compreg "rel:${name},${t}\n")
  math(EXPR n "${n} + 1")
endforeach()

# 743 classes: 600 in static modules, 100 script components, 43 native libraries (the product's first).
string(APPEND compreg "\n[CLASSIDS]\n")
foreach(i RANGE 0 742)
  make_id(cid "class-${i}")
  set(contract "")
  set(className "")
  math(EXPR every5 "${i} % 5")
  math(EXPR every9 "${i} % 9")
  if(every5 EQUAL 0)
    pad(p ${i} 3)
    set(contract "@runtime.example/component-${p};1")
  endif()
  if(every9 EQUAL 0)
    set(className "Component ${i}")
  endif()
  if(i LESS 600)
    math(EXPR m "${i} % 40 + 1")
    pad(p ${m} 2)
    set(loader "application/x-mozilla-static")
    set(location "rtStaticModule${p}")
  elseif(i LESS 700)
    math(EXPR m "(${i} - 600) % 30 + 1")
    pad(p ${m} 2)
    set(loader "text/javascript")
    set(location "rel:rtComponent${p}.js")
  elseif(i LESS 710)
    math(EXPR m "${i} - 700")
    list(GET PRODUCT_LIBRARIES ${m} name)
    set(loader "application/x-mozilla-native")
    set(location "rel:libZeltrova${name}.so")
    set(contract "@zeltrova.example/${name};1")
  else()
    math(EXPR m "(${i} - 710) % 25 + 1")
    pad(p ${m} 2)
    set(loader "application/x-mozilla-native")
    set(location "rel:librtmodule${p}.so")
  endif()
  string(APPEND compreg "${cid},${contract},${loader},${className},${location}\n")
endforeach()

# 769 contract ids, some classes answering to several.
string(APPEND compreg "\n[CONTRACTIDS]\n")
foreach(i RANGE 0 768)
  math(EXPR c "(${i} * 7) % 743")
  make_id(cid "class-${c}")
  pad(p ${i} 3)
  string(APPEND compreg "@runtime.example/contract-${p};1,${cid}\n")
endforeach()

# 289 category entries; every fourth value holds a comma.
string(APPEND compreg "\n[CATEGORIES]\n")
set(CATEGORIES app-startup xpcom-startup javascript-global-property command-line-handler content-policy
    net-content-sniffers zeltrova-scan-export)
foreach(i RANGE 0 288)
  math(EXPR k "${i} % 7")
  list(GET CATEGORIES ${k} category)
  pad(p ${i} 3)
  math(EXPR every4 "${i} % 4")
  if(every4 EQUAL 0)
    set(value "service,@runtime.example/contract-${p};1")
  else()
    set(value "@runtime.example/contract-${p};1")
  endif()
  string(APPEND compreg "${category},entry-${p},${value}\n")
endforeach()
string(APPEND compreg "\n")

# ---- xpti.dat ----
set(PRODUCT_INTERFACES zmozIApplication zmozIDomain zmozIScanComponent zmozIScanBatchExport zmozIScanExportService
    zmozIExportProgress zmozIIdentificationJob zmozIIdentificationDocument)
file_time(runtimeTime 100)
file_time(productTime 101)
set(xpti "# Generated file. ** DO NOT EDIT! **\n\n")
string(APPEND xpti "[Header,2]\n0,Version,2,0\n1,AppDir,${BUILD_PATH}\n\n")
string(APPEND xpti "[Directories,1]\n0,${BUILD_PATH}/components\n\n")
string(APPEND xpti "[Files,2]\n0,xulrunner.xpt,0,412356,${runtimeTime}\n1,zeltrova.xpt,0,10784,${productTime}\n\n")
string(APPEND xpti "[ArchiveItems,0]\n\n")
string(APPEND xpti "[Interfaces,1565]\n")
list(LENGTH PRODUCT_INTERFACES productCount)
foreach(i RANGE 0 1564)
  if(i LESS productCount)
    list(GET PRODUCT_INTERFACES ${i} name)
    set(fileIndex 1)
  else()
    pad(p ${i} 4)
    set(name "nsIRuntime${p}")
    set(fileIndex 0)
  endif()
  make_id(iid "interface-${name}")
  math(EXPR every3 "${i} % 3")
  if(every3 EQUAL 0)
    set(flag 1)
  else()
    set(flag 0)
  endif()
  string(APPEND xpti "${i},${name},${iid},${fileIndex},-1,${flag}\n")
endforeach()
string(APPEND xpti "\n")

# ---- C++ source ----
# Each line becomes one string literal, with backslashes and double quotes escaped.
function(to_literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n\"\n    \"" text "${text}")
  set(${out} "    \"${text}\"" PARENT_SCOPE)
endfunction()

to_literal(compregLiteral "${compreg}")
to_literal(xptiLiteral "${xpti}")
to_literal(buildPathLiteral "${BUILD_PATH}")

file(WRITE "${OUTPUT_DIR}/compreg.dat" "${compreg}")
file(WRITE "${OUTPUT_DIR}/xpti.dat" "${xpti}")
set(source "// Generated by MakeTemplates.cmake; do not edit.
#include \"Resources.h\"

namespace regseed {

namespace {

const char kCompreg[] =
${compregLiteral};

const char kXpti[] =
${xptiLiteral};

const char kBuildPath[] =
${buildPathLiteral};

}  // namespace

const EmbeddedResources& builtInResources() {
    static const EmbeddedResources resources{
        {{kCompregResource, std::string_view(kCompreg, sizeof kCompreg - 1)},
         {kXptiResource, std::string_view(kXpti, sizeof kXpti - 1)}},
        {{kBuildPathString, std::string_view(kBuildPath, sizeof kBuildPath - 1)}},
    };
    return resources;
}

}  // namespace regseed
")
file(WRITE "${OUTPUT_DIR}/RegseedResources.cpp" "${source}")
