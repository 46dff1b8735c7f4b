// The JSON API over HTTP/1.1, the event stream and the embedded page, on
// the service's HTTP server. Every request is counted against its client's
// rate limit, and every /api/ request must carry the bearer token, before
// anything else happens: a refused request never reaches a poller, let
// alone a dispenser.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "forecourt/Config.h"
#include "forecourt/HttpServer.h"

namespace vm30::forecourt {

class Forecourt;
class HttpServer;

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
    // What answers an Idempotency-Key whose first request a restart cut
    // off; false to carry the request out again (it is safe to repeat).
    using Recover = std::function<bool(const std::string& key, HttpResponse& response)>;

    // A route that acts (POST, PUT): a request with an Idempotency-Key is
    // carried out once within a day, its answer kept in the store and given
    // again to the same key with the same request; another request with the
    // key is refused (422).
    void Acting(std::string_view method, const std::string& pattern, HttpHandler handler,
                Recover recover = {});
    void Routes();
    void PumpRoutes();
    void PumpCommandRoutes();
    void SaleRoutes();
    void StationRoutes();
    void TransactionRoutes();
    void EventRoute();
    void StaticRoutes();

    Forecourt& forecourt_;
    std::unique_ptr<HttpServer> server_;
    std::string run_;  // names this run of the service in the keys it claims
};

}  // namespace vm30::forecourt
