/*
 * Pairs the XML of capture definitions with the refusal text expected for each, so that several
 * tests can run through the same cases. The rows vary either the configuration override (a second
 * one, or a spelling or namespace that differs) or the definition's own name (empty, blank, or
 * with characters outside printable ASCII). The table is a namespace-scope constant, so each
 * source file that includes it has its own copy.
 */
#pragma once
// Capture definitions that are refused wherever one is set (the cdset
// command, the command port's Set): the definition's XML text and what the
// refusal says after "Refused the capture definition ".
#include <ostream>

// The rows are filled by position, so the order of the members matters. The pointers refer to
// string literals, which live as long as the program.
struct KL_DefinitionRefusal {
    const char* name;
    // Control characters are written as references such as &#10;, because an XML parser turns a
    // raw line feed in an attribute into a space.
    const char* detail;  // a CaptureDefinitionDetail element
    // Starts with the definition's name as the refusal prints it, so it changes together with Name
    // in detail. Bytes outside printable ASCII appear escaped: character 233 is c3 a9 in UTF-8 and
    // is shown as \xc3\xa9. A row may stop short of the full sentence, as the namespace one does,
    // so look for it within the message.
    const char* why;     // the end of the refusal text
};

// gtest finds this by argument-dependent lookup, so it must stay in the struct's namespace. It
// prints the row's name in place of the raw bytes of the struct.
inline void PrintTo(const KL_DefinitionRefusal& c, std::ostream* os)
{
    *os << c.name;
}

// clang-format off
const KL_DefinitionRefusal kDefinitionRefusals[] = {
    {"SecondOverrideHoldingDepthMax",
     "<CaptureDefinitionDetail Name=\"two\"><ConfigurationOverride><UnprotectedParameters><LogLevel>info</LogLevel>"
     "</UnprotectedParameters></ConfigurationOverride><ConfigurationOverride><ProtectedParameters>"
     "<DepthMax>100</DepthMax></ProtectedParameters></ConfigurationOverride></CaptureDefinitionDetail>",
     "two because it holds more than one ConfigurationOverride, and a capture applies one"},
    {"ProtectedSectionInAnotherCase",
     "<CaptureDefinitionDetail Name=\"case\"><ConfigurationOverride><protectedparameters><DepthMax>100</DepthMax>"
     "</protectedparameters></ConfigurationOverride></CaptureDefinitionDetail>",
     "case because its configuration override holds protectedparameters, which is none of ProtectedParameters, "
     "UnprotectedParameters and CalibrationData as the configuration spells them"},
    {"ProtectedSectionInANamespace",
     "<CaptureDefinitionDetail Name=\"ns\"><ConfigurationOverride><k:ProtectedParameters xmlns:k=\"urn:k\">"
     "<DepthMax>100</DepthMax></k:ProtectedParameters></ConfigurationOverride></CaptureDefinitionDetail>",
     "ns because its configuration override holds k:ProtectedParameters, which is none of"},
    {"ProtectedKeyInAnotherCase",
     "<CaptureDefinitionDetail Name=\"key\"><ConfigurationOverride><ProtectedParameters><depthmax>100</depthmax>"
     "</ProtectedParameters></ConfigurationOverride></CaptureDefinitionDetail>",
     "key because its configuration override sets Configuration.ProtectedParameters.depthmax, which is a "
     "protected parameter"},
    {"OverrideSpeltOtherwise",
     "<CaptureDefinitionDetail Name=\"spelt\"><configurationOverride><ProtectedParameters><DepthMax>100</DepthMax>"
     "</ProtectedParameters></configurationOverride></CaptureDefinitionDetail>",
     "spelt because it holds configurationOverride, which is not spelt ConfigurationOverride"},
    {"EmptyName",
     "<CaptureDefinitionDetail Name=\"\"><LowResImages/></CaptureDefinitionDetail>",
     "\"\" because its name is empty"},
    {"BlankName",
     "<CaptureDefinitionDetail Name=\"  \"><LowResImages/></CaptureDefinitionDetail>",
     "\"  \" because its name is empty"},
    {"NameWithALineFeed",
     "<CaptureDefinitionDetail Name=\"a&#10;b\"><LowResImages/></CaptureDefinitionDetail>",
     "a\\nb because its name holds \\n: a name is one line of printable characters"},
    {"NameWithATab",
     "<CaptureDefinitionDetail Name=\"a&#9;b\"><LowResImages/></CaptureDefinitionDetail>",
     "a\\tb because its name holds \\t: a name is one line of printable characters"},
    {"NameBeyondAscii",
     "<CaptureDefinitionDetail Name=\"Pal&#233;tte\"><LowResImages/></CaptureDefinitionDetail>",
     "Pal\\xc3\\xa9tte because its name holds \\xc3: a name is one line of printable characters"},
};
// clang-format on
