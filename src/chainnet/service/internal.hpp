// Shared by the package's sources and tests only.
#pragma once

#include "chainnet/service/service.hpp"

namespace ekv::chainnet {

struct ServiceTestAccess {
  using Router = Service::Router;
  static void SetRouter(Service& s, Router r) {
    std::lock_guard lk(s.mu_);
    s.router_ = std::move(r);
  }
  static void SetRosterProbe(Service& s, Agreement::RosterProbe p) {
    std::lock_guard lk(s.agreement_->mu_);
    s.agreement_->rosterProbe_ = std::move(p);
  }
  static int Broadcasts(Service& s) {
    std::lock_guard lk(s.agreement_->mu_);
    return s.agreement_->broadcasts_;
  }
  static peerWindow& Routing(Service& s) { return s.agreement_->routing_; }
  static coordinatorGate& ProposerGate(Service& s) { return s.coordinatorMu_; }
  static void SetCommitteeClock(Service& s, Clock c) { s.committeeClock_ = std::move(c); }
  static std::chrono::system_clock::time_point CommitteeNow(Service& s) {
    return s.committeeClock_();
  }
  // Handlers in progress, slots taken and peers counted on one lane.
  static size_t Handlers(Service& s) {
    std::lock_guard lk(s.mu_);
    return s.handlers_;
  }
  static size_t LaneActive(Service& s, int lane) { return s.lanes_[lane].active.load(); }
  static size_t LanePeers(Service& s, int lane) {
    std::lock_guard lk(s.mu_);
    return s.lanes_[lane].byPeer.size();
  }
  static bool HasShortIngress(Service& s) {
    std::lock_guard lk(s.mail_->ingressMu_);
    return s.mail_->shortIngress_.has_value();
  }
  static localfs::FileSystem& Fs(Service& s) { return *s.fs_; }
  // Tasks the service runs, such as one call per member of a fan-out.
  static size_t Tasks(Service& s) { return s.tasks_->Running(); }
  static base::Task<Service::CallResult> Call(Service& s, CallContext ctx, std::string peer,
                                              request r) {
    return s.call(std::move(ctx), std::move(peer), std::move(r));
  }
  static size_t LaneAddresses(Service& s, int lane) {
    std::lock_guard lk(s.mu_);
    return s.lanes_[lane].byAddr.size();
  }
  // Peers with a parcel stream of one class in progress, and whether a body
  // of that class is being received.
  static size_t Ingress(Service& s, bool short_class) {
    std::lock_guard lk(s.mail_->ingressMu_);
    return short_class ? s.mail_->shortIngress_->size() : s.mail_->parcelIngress_.size();
  }
  static bool Receiving(Service& s, bool short_class) {
    return (short_class ? s.mail_->shortReceiving_ : s.mail_->parcelReceiving_).load();
  }
};

}  // namespace ekv::chainnet
