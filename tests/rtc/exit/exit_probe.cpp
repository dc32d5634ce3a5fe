// A child process for the exit tests.
//   exit_probe exit             one round, then returns from main at once
//   exit_probe exit-freed-keys  the same, after freeing thread-key slots below OpenSSL's own
//   exit_probe unload MODULE N  loads MODULE, runs its round and unloads it, N times
#include "probe_round.h"

#include <dlfcn.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Other libraries create and delete thread keys (a lost race for a lazily made key deletes
// one), so the keys OpenSSL makes later can sit in slots below the one its per-thread cleanup
// runs from. Made certain here: the random generators' keys reuse these slots.
void freeKeySlotsBelowOpenSsl()
{
    pthread_key_t keys[64]; // more than the libraries take before the generators make theirs
    for (auto& key : keys)
        pthread_key_create(&key, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    for (auto key : keys)
        pthread_key_delete(key);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "exit") == 0)
        return probeRound(); // returning at once is the point
    if (argc >= 2 && std::strcmp(argv[1], "exit-freed-keys") == 0)
    {
        freeKeySlotsBelowOpenSsl();
        return probeRound();
    }
    if (argc >= 4 && std::strcmp(argv[1], "unload") == 0)
    {
        const int rounds = std::atoi(argv[3]);
        for (int i = 0; i < rounds; ++i)
        {
            void* module = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
            if (!module)
            {
                std::fprintf(stderr, "exit_probe: %s\n", dlerror());
                return 3;
            }
            auto* round = reinterpret_cast<int (*)()>(dlsym(module, "quorvantaProbeRound"));
            const int result = round ? round() : 4;
            if (dlclose(module) != 0 || result != 0)
            {
                std::fprintf(stderr, "exit_probe: round %d gave %d\n", i, result);
                return result ? result : 5;
            }
        }
        return 0;
    }
    std::fprintf(stderr, "usage: exit_probe exit | exit-freed-keys | unload MODULE N\n");
    return 64;
}
