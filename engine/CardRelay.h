#pragma once

// Text helpers of the card relay.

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
