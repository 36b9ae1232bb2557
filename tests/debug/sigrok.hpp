#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace lumidrift::sim::testing {

// What sigrok's PWM decoder reports for one channel of a VCD file.
struct PwmDecode {
    bool ran = false;
    std::string output;            // raw annotations, for failure messages
    std::vector<double> period_s;  // one per period
    std::vector<double> duty;      // 0..1, one per period
};

inline PwmDecode sigrok_pwm(const std::string& sigrok, const std::string& vcd, const std::string& channel) {
    PwmDecode d;
    const std::string cmd = sigrok + " -I vcd -i '" + vcd + "' -P pwm:data=" + channel + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return d;
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        d.output += line;
        // "pwm-1: 25.000000%" or "pwm-1: 32.0 μs"
        const std::string s = line;
        const auto colon = s.find(": ");
        if (colon == std::string::npos) continue;
        char* end = nullptr;
        const double v = std::strtod(s.c_str() + colon + 2, &end);
        if (end == s.c_str() + colon + 2) continue;
        const std::string unit = std::string(end);
        if (unit.starts_with("%"))
            d.duty.push_back(v / 100.0);
        else if (unit.starts_with(" s"))
            d.period_s.push_back(v);
        else if (unit.starts_with(" ms"))
            d.period_s.push_back(v * 1e-3);
        else if (unit.starts_with(" μs"))
            d.period_s.push_back(v * 1e-6);
        else if (unit.starts_with(" ns"))
            d.period_s.push_back(v * 1e-9);
    }
    d.ran = ::pclose(p) == 0;
    return d;
}

}  // namespace lumidrift::sim::testing
