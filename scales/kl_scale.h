#pragma once
// The scale driver interface. The drivers themselves (serial indicators and
// USB HID scales) plug in behind fetchScale.
#include <boost/property_tree/ptree.hpp>
#include <string>

class KL_Config;

class KL_Scale {
public:
    explicit KL_Scale(KL_Config* config);
    virtual ~KL_Scale();
    KL_Scale(const KL_Scale&) = delete;
    KL_Scale& operator=(const KL_Scale&) = delete;

    virtual bool connect();
    virtual bool disconnect();
    virtual std::string RecordAlibi();
    virtual bool setTare();
    virtual bool setZero();
    virtual bool setDeviceUnit(const std::string& unit);
    virtual bool setFilterSpeed(const std::string& speed);
    virtual bool calibrateZero();
    virtual bool calibrateSpan(const std::string& weight);
    virtual bool finalizeConfiguration();
    virtual bool getScaleData() = 0;

    // The first driver of the configured ScaleType that connects; null when
    // none does.
    static KL_Scale* fetchScale(KL_Config* config);

    int m_errorCode = 0;
    std::string m_errorMessage;
    bool m_connected = false;
    boost::property_tree::ptree m_scaleParameters;
    std::string m_name = "Unknown";

protected:
    bool notSupported();
};
