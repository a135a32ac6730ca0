/*
 * Reads a command line against a table of Option rows. Each row's TakeValue closure, made by the
 * value factories here, checks a value, stores it in the caller's variable and returns what it
 * needs when it refuses the value. parseOptions walks argv once. A dashed argument is matched by
 * name and takes its value after '=' or from the next argument. Any other argument fills the next
 * undashed row of the table. Help goes through printUsage and exits 0; every refusal goes through
 * refuse.
 */
#include "bench/BenchOptions.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

bool isOption(const std::string &name)
{
    // A lone "-" has size 1, so it counts as a positional argument, not an option.
    return name.size() > 1 && name[0] == '-';
}

std::string joined(const std::vector<std::string> &words)
{
    std::string s;
    for (const std::string &w : words)
        s += (s.empty() ? "" : ", ") + w;
    return s;
}

void printUsage(const std::string &program, const std::string &about, const std::vector<Option> &options)
{
    std::vector<std::pair<std::string, std::string>> arguments, named;
    std::string positionals;
    for (const Option &o : options) {
        if (isOption(o.name)) {
            named.emplace_back(o.name + (o.value.empty() ? "" : " " + o.value), o.help);
        } else {
            arguments.emplace_back(o.name, o.help);
            // Brackets nest because each later positional is optional only after the earlier ones:
            // rows "a" and "b" give " [a [b]]", with the closing brackets added all at once below.
            positionals += " [" + o.name;
        }
    }
    positionals += std::string(arguments.size(), ']');
    named.emplace_back("-h, --help", "prints this and exits");
    size_t width = 0;
    // One width over both sections, so the help texts of arguments and options start in the same
    // column.
    for (const auto &rows : {arguments, named})
        for (const auto &r : rows)
            width = std::max(width, r.first.size());

    std::printf("usage: %s [options]%s\n\n%s\n", program.c_str(), positionals.c_str(), about.c_str());
    const std::pair<const char *, const std::vector<std::pair<std::string, std::string>> *> sections[] = {
        {"arguments", &arguments}, {"options", &named}};
    for (const auto &[title, rows] : sections) {
        if (rows->empty())
            continue;
        std::printf("\n%s:\n", title);
        for (const auto &r : *rows)
            std::printf("  %-*s  %s\n", int(width), r.first.c_str(), r.second.c_str());
    }
    std::fflush(stdout);
}

[[noreturn]] void refuse(const std::string &program, const std::string &what)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for its options.\n", program.c_str(), what.c_str(), program.c_str());
    // Status 2 marks a command line that was not taken, apart from help's 0.
    std::exit(2);
}

// The whole of text as a number in [min, max].
bool wholeNumber(const char *text, long long min, long long max, long long *out)
{
    // A digit, or a minus and a digit, must come first because strtoll would also take leading
    // spaces or '+': " 5" and "+5" are refused.
    if (!std::isdigit(static_cast<unsigned char>(text[0])) && !(text[0] == '-' && std::isdigit(static_cast<unsigned char>(text[1]))))
        return false;
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // errno catches overflow (ERANGE), and *end catches trailing text such as "5s".
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

}  // namespace

TakeValue intValue(int *to, int min, int max)
{
    return [=](const char *v) {
        long long n = 0;
        if (wholeNumber(v, min, max, &n)) {
            *to = int(n);
            return std::string();
        }
        // The wording depends on which bounds were given: intValue(&s, 1) asks for "a whole number
        // of at least 1", while a max alone falls through to "a whole number".
        if (min != INT_MIN && max != INT_MAX)
            return "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
        if (min != INT_MIN)
            return "a whole number of at least " + std::to_string(min);
        return std::string("a whole number");
    };
}

TakeValue countValue(std::uint64_t *to)
{
    return [=](const char *v) {
        char *end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(v, &end, 10);
        // The leading-digit test is needed because strtoull accepts "-1" and wraps it to a huge
        // count.
        if (!std::isdigit(static_cast<unsigned char>(v[0])) || errno != 0 || *end != '\0')
            return std::string("a whole number of at least 0");
        *to = n;
        return std::string();
    };
}

TakeValue textValue(std::string *to)
{
    return [=](const char *v) {
        *to = v;
        return std::string();
    };
}

TakeValue textValue(const char **to)
{
    return [=](const char *v) {
        *to = v;
        return std::string();
    };
}

TakeValue choiceValue(std::string *to, const std::vector<std::string> &choices)
{
    return [=](const char *v) {
        // The choices were captured by copy ([=]), so the caller's vector may be a temporary.
        if (std::find(choices.begin(), choices.end(), v) == choices.end())
            return "one of " + joined(choices);
        *to = v;
        return std::string();
    };
}

TakeValue choicesValue(std::string *to, const std::vector<std::string> &choices)
{
    return [=](const char *v) {
        const std::string list = v;
        // Using "<=" gives an empty item for "" or a trailing comma, and it is refused unless ""
        // is a choice. For "a,b": from=0 reads "a", from=2 reads "b", from=4 ends the loop.
        for (size_t from = 0; from <= list.size();) {
            const size_t end = std::min(list.find(',', from), list.size());
            if (std::find(choices.begin(), choices.end(), list.substr(from, end - from)) == choices.end())
                return "a comma-separated list of " + joined(choices);
            from = end + 1;
        }
        *to = list;
        return std::string();
    };
}

TakeValue flagValue(bool *to, bool value)
{
    return [=](const char *) {
        *to = value;
        return std::string();
    };
}

void parseOptions(int argc, char **argv, const std::string &about, const std::vector<Option> &options)
{
    const char *slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
    const std::string program = argc > 0 ? (slash ? slash + 1 : argv[0]) : "bench";
    size_t nextPositional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help is checked per argument in order, so an earlier bad option refuses first, and
        // "--help" taken as the next argument's value is not seen here.
        if (arg == "--help" || arg == "-h") {
            printUsage(program, about, options);
            std::exit(0);
        }
        if (isOption(arg)) {
            const size_t eq = arg.find('=');
            const std::string name = arg.substr(0, eq);
            const auto o = std::find_if(options.begin(), options.end(), [&](const Option &o) { return o.name == name; });
            if (o == options.end())
                refuse(program, "unknown option '" + name + "'");
            const char *value = "";
            if (o->value.empty()) {
                if (eq != std::string::npos)
                    refuse(program, "option '" + name + "' takes no value");
            } else if (eq != std::string::npos) {
                // The value points into argv itself ("--seconds=5" gives "5"), so it lives as long
                // as the program, as TakeValue expects.
                value = argv[i] + eq + 1;
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                refuse(program, "option '" + name + "' needs a value (" + o->value + ")");
            }
            const std::string needs = o->take(value);
            if (!needs.empty())
                refuse(program, "option '" + name + "' needs " + needs + ", not '" + value + "'");
            continue;
        }
        // nextPositional persists across arguments, so dashed rows are skipped and each positional
        // row is filled at most once.
        while (nextPositional < options.size() && isOption(options[nextPositional].name))
            ++nextPositional;
        if (nextPositional == options.size())
            refuse(program, "unexpected argument '" + arg + "'");
        const Option &o = options[nextPositional++];
        const std::string needs = o.take(argv[i]);
        if (!needs.empty())
            refuse(program, "argument '" + o.name + "' needs " + needs + ", not '" + arg + "'");
    }
}

}  // namespace bench
