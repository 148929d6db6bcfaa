// Windows backend of the audio guard: a Tool Help snapshot for the process tree and
// the Core Audio session interfaces of every active render endpoint, each session
// of the tree opted out of ducking with SetDuckingPreference(TRUE).
#include "platform/audio_sessions.hpp"

#include "platform/windows/win32.hpp"

#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <tlhelp32.h>
#include <wrl/client.h>

namespace quillmoor::platform {
namespace {

using Microsoft::WRL::ComPtr;

// COM counts a call as failed only when its result is negative; S_FALSE and the
// shared-session success code of GetProcessId are successes.
bool failed(HRESULT result) { return result < 0; }

class WindowsOutputSessions final : public OutputSessions {
public:
    explicit WindowsOutputSessions(ComPtr<IAudioSessionEnumerator> sessions) : sessions_(std::move(sessions)) {}

    std::optional<std::size_t> session_count() override {
        int count = 0;
        if (failed(sessions_->GetCount(&count)) || count < 0) return std::nullopt;
        return static_cast<std::size_t>(count);
    }

    std::optional<std::uint32_t> session_process_id(std::size_t index) override {
        ComPtr<IAudioSessionControl2> control = control_at(index);
        if (!control) return std::nullopt;
        DWORD id = 0;
        if (failed(control->GetProcessId(&id))) return std::nullopt;
        return static_cast<std::uint32_t>(id);
    }

    bool opt_out_of_ducking(std::size_t index) override {
        ComPtr<IAudioSessionControl2> control = control_at(index);
        return control && !failed(control->SetDuckingPreference(TRUE));
    }

private:
    ComPtr<IAudioSessionControl2> control_at(std::size_t index) {
        ComPtr<IAudioSessionControl> plain;
        if (failed(sessions_->GetSession(static_cast<int>(index), &plain)) || !plain) return nullptr;
        ComPtr<IAudioSessionControl2> control;
        // The plain control goes with `plain` right after the query.
        if (failed(plain.As(&control)) || !control) return nullptr;
        return control;
    }

    ComPtr<IAudioSessionEnumerator> sessions_;
};

class WindowsAudioOutputs final : public AudioOutputs {
public:
    explicit WindowsAudioOutputs(ComPtr<IMMDeviceCollection> devices, std::size_t count)
        : devices_(std::move(devices)), count_(count) {}

    std::size_t output_count() override { return count_; }

    std::unique_ptr<OutputSessions> open_output(std::size_t index) override {
        ComPtr<IMMDevice> device;
        if (failed(devices_->Item(static_cast<UINT>(index), &device)) || !device) return nullptr;
        ComPtr<IAudioSessionManager2> manager;
        if (failed(device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                                    reinterpret_cast<void**>(manager.GetAddressOf()))) ||
            !manager) {
            return nullptr;
        }
        ComPtr<IAudioSessionEnumerator> sessions;
        if (failed(manager->GetSessionEnumerator(&sessions)) || !sessions) return nullptr;
        return std::make_unique<WindowsOutputSessions>(std::move(sessions));
    }

private:
    ComPtr<IMMDeviceCollection> devices_;
    std::size_t count_;
};

class WindowsAudioGuardBackend final : public AudioGuardBackend {
public:
    bool start() override { return !failed(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }

    std::optional<std::vector<ProcessEntry>> process_list() override {
        win32::OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot) return std::nullopt;
        std::vector<ProcessEntry> processes;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
            processes.push_back({static_cast<std::uint32_t>(entry.th32ProcessID),
                                 static_cast<std::uint32_t>(entry.th32ParentProcessID)});
        }
        return processes;
    }

    std::uint32_t own_process_id() override { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

    std::unique_ptr<AudioOutputs> open_outputs() override {
        ComPtr<IMMDeviceEnumerator> enumerator;
        if (failed(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                    reinterpret_cast<void**>(enumerator.GetAddressOf())))) {
            return nullptr;
        }
        ComPtr<IMMDeviceCollection> devices;
        if (failed(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &devices)) || !devices) return nullptr;
        UINT count = 0;
        if (failed(devices->GetCount(&count))) return nullptr;
        return std::make_unique<WindowsAudioOutputs>(std::move(devices), count);
    }
};

}  // namespace

std::unique_ptr<AudioGuardBackend> make_audio_guard_backend() { return std::make_unique<WindowsAudioGuardBackend>(); }

// Windows lowers other sound per session, and the guard opts every session out of
// that itself; nothing in the environment triggers it.
void keep_ducking_roles_out_of_environment() {}

}  // namespace quillmoor::platform
