// The JSON API over HTTP/1.1, the event stream and the embedded page.
// Every request is counted against the rate limit, and every /api/ request
// must carry the bearer token, before anything else happens: a refused
// request never reaches a poller, let alone a dispenser.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "forecourt/Config.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vm30::forecourt {

class Forecourt;
class RateLimiter;

class HttpApi {
public:
    HttpApi(Forecourt& forecourt, std::string token, const ServiceConfig& service);
    ~HttpApi();
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;
    HttpApi(HttpApi&&) = delete;
    HttpApi& operator=(HttpApi&&) = delete;

    // Binds the configured address; returns the port (the chosen one for
    // port 0). Throws std::runtime_error with one line when it cannot.
    int Bind();
    // Serves until Stop(); blocks. Returns at once after a Stop().
    void Serve();
    // Ends Serve() whenever it is called, also before Serve() has begun.
    void Stop();

private:
    bool Admit(const httplib::Request& request, httplib::Response& response);
    void Routes();
    void PumpRoutes();
    void PumpCommandRoutes();
    void TransactionRoutes();
    void EventRoute();
    void StaticRoutes();

    Forecourt& forecourt_;
    std::string token_;
    ServiceConfig service_;
    std::unique_ptr<RateLimiter> limiter_;
    std::unique_ptr<httplib::Server> server_;
    int listenSocket_ = -1;  // the server's own, seen as it is set up

    std::mutex serveMutex_;
    bool stopping_ = false;  // under serveMutex_
    bool entered_ = false;   // under serveMutex_: Serve() has begun
    std::atomic<bool> returned_{false};
};

}  // namespace vm30::forecourt
