#pragma once

// Helpers of the card relay: texts and attributes, and the run of a command
// sequence.

#include <cstdint>
#include <functional>
#include <string>

class TXmlNode;

// A copy of S with A to Z turned into a to z; every other byte, also those
// above 127, is kept. Unlike tolower() it does not depend on the locale.
std::string LowerCaseAscii(const std::string& S);

// The Boolean reading of an attribute text: "true" and "false" in any
// letter case, or a decimal number (0 is false, any other number true).
// Raises Exception("'S' is not a valid boolean value") for anything else.
bool TextToBoolean(const std::string& S);

// The value of attribute Name of element Node, as text or as a Boolean. A
// missing attribute raises Exception, like a variant without a value that
// is converted.
std::string AttributeText(const TXmlNode& Node, const std::string& Name);
bool AttributeBoolean(const TXmlNode& Node, const std::string& Name);

// Runs the CardCmd elements below Data ("./CardCmdSeq/CardCmd") in document
// order. Exec sends one command's text and sets SW, true for success; a
// failing command that is not optional ends the run. Progress gets the gauge
// step after each command that did not end it. Failures of the attribute
// readers and of Exec pass on, with LastName as far as it was read.
void RunCommandSequence(const TXmlNode& Data, uint16_t& LastSW, std::string& LastName,
                        const std::function<bool(const std::string& Text, uint16_t& SW)>& Exec,
                        const std::function<void(int32_t Step)>& Progress);
