// The command line of a bench program: a table of its options, each with its help text,
// read by one parser. "--help" or "-h" prints the usage and exits 0 before anything is
// started; an unknown option, a missing value or a value the option does not take prints
// what is wrong, naming the option, and exits 2.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Takes an option's value (a part of argv, which lives as long as the program; "" for a
// flag). Returns what the option needs when it does not take the value ("a whole number
// of at least 1"), empty when it does.
using TakeValue = std::function<std::string(const char *value)>;

// A row of the table. A name with leading dashes is an option ("--seconds"); one without
// is a positional argument ("minutes"), given in the table's order, each optional.
struct Option {
    std::string name;
    std::string value;  // what the usage calls the value ("S"); empty for a flag
    std::string help;   // one line; the default in parentheses
    TakeValue take;
};

// Values of the table's rows.
TakeValue intValue(int *to, int min = INT_MIN, int max = INT_MAX);
TakeValue countValue(std::uint64_t *to);  // a whole number of at least 0
TakeValue textValue(std::string *to);
TakeValue textValue(const char **to);
TakeValue choiceValue(std::string *to, const std::vector<std::string> &choices);
// A comma-separated list of some of the choices.
TakeValue choicesValue(std::string *to, const std::vector<std::string> &choices);
TakeValue flagValue(bool *to, bool value = true);

// Reads argv[1..] against the table; `about` follows the usage line in the help. Exits the
// program for "--help" (0) and for a command line it does not take (2). A value is given
// as the next argument or after '=' ("--seconds=5").
void parseOptions(int argc, char **argv, const std::string &about, const std::vector<Option> &options);

}  // namespace bench
