#pragma once

// Keeps one static pointer to the first T constructed; nothing clears it.
template <typename T>
class RootSingleton
{
public:
    explicit RootSingleton(T *self)
    {
        if (!_instance)
            _instance = self;
    }
    virtual ~RootSingleton() = default;

    static T *instance() { return _instance; }

private:
    static T *_instance;
};

template <typename T>
T *RootSingleton<T>::_instance = nullptr;
