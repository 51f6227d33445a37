// The run the router work is for. Router work is done on the address monitor's thread for one
// monitor run. While a RunCheck lives on a thread, the slow waits of that thread's router work
// (the SSDP wait, every HTTP request, the PCP wait) look at it at least every STOP_LOOK_MS (an
// HTTP request: whenever libcurl reports progress, about once a second when nothing arrives)
// and end early once it says the run is no longer wanted: a search or a PCP exchange then
// gives nothing, and a request throws RouterWorkStopped (router_http.h). Without a RunCheck
// nothing ends early.
#pragma once

#include <functional>

namespace pagora::reachability {

inline constexpr int STOP_LOOK_MS = 200;

class RunCheck {
public:
    explicit RunCheck(std::function<bool()> wanted);
    ~RunCheck();
    RunCheck(const RunCheck&) = delete;
    RunCheck& operator=(const RunCheck&) = delete;

private:
    std::function<bool()> wanted_;
    const std::function<bool()>* previous_;
};

// Whether this thread's router work is still wanted: true without a RunCheck; a check that
// throws counts as "no".
bool router_work_wanted();

}  // namespace pagora::reachability
