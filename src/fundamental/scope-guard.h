// An undo action that is not memory (a security override to take back, a configuration table to
// restore): run when the guard goes out of scope, unless dismissed.
//
//     scope_guard restore{ [&] { (void)BS->InstallConfigurationTable(&guid, previous); } };
//     ...
//     restore.dismiss();   // the new state stays
#pragma once

template <typename F>
class scope_guard {
public:
    explicit scope_guard(F action) : action_(static_cast<F &&>(action)) {}
    scope_guard(const scope_guard &) = delete;
    scope_guard &operator=(const scope_guard &) = delete;
    ~scope_guard() {
        if (armed_)
            action_();
    }

    void dismiss() { armed_ = false; }

private:
    F action_;
    bool armed_ = true;
};
