// kelvarn-assemble: writes a unified image (the stub with named sections appended) or an add-on.
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "file-io.h"
#include "pe-writer.h"

namespace {

using hostio::read_file;
using hostio::write_file;

const char USAGE[] =
    "Usage: kelvarn-assemble --stub STUB.efi --output OUT.efi [--addon]\n"
    "                        [--section NAME=FILE | --text NAME=TEXT]...\n"
    "                        [(--profile=FILE | --profile-text=TEXT) [--section ... | --text ...]...]...\n"
    "\n"
    "Appends named sections to the stub image, in the order given.\n"
    "  --stub FILE          the stub image to start from (also the carrier of an add-on)\n"
    "  --output FILE        the image to write (replaced only when everything succeeded)\n"
    "  --section NAME=FILE  a section NAME (at most 8 characters) holding the bytes of FILE\n"
    "  --text NAME=TEXT     a section NAME holding TEXT as given (no terminating NUL)\n"
    "  --profile=FILE       start a profile: a .profile section holding FILE; the sections\n"
    "                       that follow belong to it, up to the next profile\n"
    "  --profile-text=TEXT  the same with the .profile contents given as text\n"
    "  --addon              write an add-on: no .tovan and no profiles allowed\n"
    "Sections before the first profile form the base set. Common names: .tovan .initrd\n"
    ".cmdline .uname .osrel .ucode .splash .dtb .dtbauto .hwids .pcrsig .pcrpkey .profile\n";

// Exit status 2 marks errors in the command line or its inputs, including a section file that
// can't be read; failures with the stub or the output return 1 from main.
int usage_error(const std::string &message) {
    std::cerr << "kelvarn-assemble: " << message << "\n" << "Try 'kelvarn-assemble --help'.\n";
    return 2;
}

// Splits "NAME=VALUE".
bool split_assignment(const std::string &arg, std::string *name, std::string *value) {
    // Only the first '=' separates, so the value may hold more of them: ".cmdline=root=/dev/sda1"
    // gives ".cmdline" and "root=/dev/sda1". An empty name is refused here, while an empty value
    // passes.
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    *name = arg.substr(0, eq);
    *value = arg.substr(eq + 1);
    // Both outputs are written only on success, so after a false return the caller's strings are
    // unchanged.
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::string stub, output;
    bool addon = false;
    std::vector<assemble::new_section> sections;
    std::string error;

    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string value;
        bool has_inline = false;
        size_t eq = arg.find('=');
        // The inline form is cut at its first '=' too, so "--section=.uname=6.1" leaves
        // ".uname=6.1" in value for split_assignment to cut again. Arguments without the leading
        // dashes stay whole.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_inline = true;
        }
        // Captures i by reference: taking the value from the next argument also advances the loop,
        // so that argument isn't parsed as an option afterwards.
        auto take_value = [&](std::string *out) -> bool {
            if (has_inline) {
                *out = value;
                return true;
            }
            // A following argument that starts with "--" counts as a missing value. Text that
            // really starts that way has to use the inline form, as in --profile-text=--x.
            if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0)
                return false;
            *out = argv[++i];
            return true;
        };

        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            return 0;
        } else if (arg == "--addon") {
            addon = true;
        } else if (arg == "--stub" || arg == "--output") {
            std::string v;
            if (!take_value(&v) || v.empty())
                return usage_error(arg + " needs a file name");
            (arg == "--stub" ? stub : output) = v;
        } else if (arg == "--section" || arg == "--text") {
            std::string v, name, contents;
            if (!take_value(&v) || !split_assignment(v, &name, &contents))
                return usage_error(arg + " needs NAME=" + (arg == "--text" ? "TEXT" : "FILE"));
            // Contents are loaded while parsing, so an unreadable section file ends the run before
            // the stub is opened.
            assemble::new_section s;
            s.name = name;
            if (arg == "--text")
                s.data.assign(contents.begin(), contents.end());
            else if (!read_file(contents, &s.data, &error))
                return usage_error(error);
            sections.push_back(std::move(s));
        } else if (arg == "--profile" || arg == "--profile-text") {
            std::string v;
            if (!take_value(&v))
                return usage_error("a profile needs .profile contents: --profile=FILE or --profile-text=TEXT");
            // A profile is an ordinary section in the same vector. Nothing else records the
            // grouping, so the order of push_back calls is what assigns later sections to this
            // profile.
            assemble::new_section s;
            s.name = ".profile";
            if (arg == "--profile-text")
                s.data.assign(v.begin(), v.end());
            else if (!read_file(v, &s.data, &error))
                return usage_error(error);
            sections.push_back(std::move(s));
        } else {
            return usage_error("unknown argument '" + std::string(argv[i]) + "'");
        }
    }
    // These checks wait until the loop is done because the options may come in any order.
    if (stub.empty())
        return usage_error("--stub is required");
    if (output.empty())
        return usage_error("--output is required");
    if (!assemble::check_layout(sections, addon, &error))
        return usage_error(error);

    // The stub finds the first header of a name within the base set or a profile.
    std::set<std::string> seen;
    for (const assemble::new_section &s : sections) {
        // Clearing before the insert starts a new group and keeps .profile itself from being
        // reported. With .cmdline, .profile, .cmdline there is no warning; a second .cmdline after
        // that same .profile gives one. The warning doesn't affect the exit status.
        if (s.name == ".profile")
            seen.clear();
        if (!seen.insert(s.name).second)
            std::cerr << "kelvarn-assemble: warning: " << s.name
                      << " given twice in one group; the stub uses the first\n";
    }

    std::vector<uint8_t> image;
    if (!read_file(stub, &image, &error)) {
        std::cerr << "kelvarn-assemble: " << error << "\n";
        return 1;
    }
    std::vector<std::string> notes;
    // Edits image in memory; the notes are printed only once this has succeeded.
    if (!assemble::append_sections(image, sections, &error, &notes)) {
        std::cerr << "kelvarn-assemble: " << stub << ": " << error << "\n";
        return 1;
    }
    for (const std::string &n : notes)
        std::cerr << "kelvarn-assemble: note: " << n << "\n";
    // The output is touched last, so an earlier failure leaves an existing file as it was. The
    // stub is already fully in memory by now.
    if (!write_file(output, image, &error)) {
        std::cerr << "kelvarn-assemble: " << error << "\n";
        return 1;
    }
    return 0;
}
